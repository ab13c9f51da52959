<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="el_GR">
<context>
    <name>Audio</name>
    <message>
        <source>Audio Enabled</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Audio Volume</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Busy</name>
    <message>
        <source>License Plate</source>
        <translation>Πινακίδα Οχήματος</translation>
    </message>
</context>
<context>
    <name>CollectScreen</name>
    <message>
        <source>Rear License Plate</source>
        <translation>Πίσω Πινακίδα Οχήματος</translation>
    </message>
    <message>
        <source>Insert your card</source>
        <translation>Εισάγετε την κάρτα σας</translation>
    </message>
</context>
<context>
    <name>CustomPopup</name>
    <message>
        <source>Yes</source>
        <translation>Ναι</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Όχι</translation>
    </message>
</context>
<context>
    <name>DispenseScreen</name>
    <message>
        <source>Front License Plate</source>
        <translation>Μπροστινή Πινακίδα Οχήματος</translation>
    </message>
    <message>
        <source>Press button to issue card</source>
        <translation>Πατήστε το κουμπί για έκδοση κάρτας</translation>
    </message>
</context>
<context>
    <name>Display</name>
    <message>
        <source>Brightness Mode</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Display Brightness</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Show Cursor</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Dark Theme</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Display OFF (min)</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ErrorScreen</name>
    <message>
        <source>Transaction error</source>
        <translation>Παρουσιάστηκε Σφάλμα</translation>
    </message>
</context>
<context>
    <name>EthernetConfiguration</name>
    <message>
        <source>IPv4 address cannot be empty in &apos;manual&apos; mode</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 netmask cannot be empty in &apos;manual&apos; mode</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 address is not a valid IP address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 netmask is not a valid IP address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 gateway is not a valid IP address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 DNS #0 is not a valid IP address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 DNS #1 is not a valid IP address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ethernet Configuration</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Mode</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Save</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>EventLog</name>
    <message>
        <source>Search</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>GUIManager</name>
    <message>
        <source>Initializing</source>
        <translation>Αρχικοποίηση</translation>
    </message>
    <message>
        <source>Rebooting</source>
        <translation>Επανεκκίνηση</translation>
    </message>
    <message>
        <source>Shutting down</source>
        <translation>Τερματισμός Λειτουργίας</translation>
    </message>
    <message>
        <source>Exiting</source>
        <translation>Έξοδος</translation>
    </message>
    <message>
        <source>Please wait</source>
        <translation>Παρακαλώ περιμένετε</translation>
    </message>
    <message>
        <source>Please collect your card</source>
        <translation>Παρακαλώ παραλάβετε την κάρτα σας</translation>
    </message>
    <message>
        <source>Thank you</source>
        <translation>Ευχαριστούμε</translation>
    </message>
</context>
<context>
    <name>InitPage</name>
    <message>
        <source>Not Registered</source>
        <translation>Μη καταχωρημένη συσκευή</translation>
    </message>
    <message>
        <source>Device S/N</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IP Address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Subnet Mask</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Gateway</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Login</name>
    <message>
        <source>LOGIN</source>
        <translation>ΕΙΣΟΔΟΣ</translation>
    </message>
    <message>
        <source>Pin</source>
        <translation>Κωδικός</translation>
    </message>
</context>
<context>
    <name>Main</name>
    <message>
        <source>Are you sure?</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>NetworkEthernet</name>
    <message>
        <source>State</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 Address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 Netmask</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 Gateway</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 DNS#0</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 DNS#1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>MAC</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Interface</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>State Change Reason</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Configure</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>NetworkGeneral</name>
    <message>
        <source>Connection State</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connectivity</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Hostname</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connection Type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Interface</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 Address</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 Netmask</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 Gateway</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>IPv4 DNS</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>NumberPad</name>
    <message>
        <source>CLR</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>OutOfOrder</name>
    <message>
        <source>Out-of-order</source>
        <translation>Προσωρινά Εκτός Λειτουργίας</translation>
    </message>
</context>
<context>
    <name>Plate</name>
    <message>
        <source>Container Plate</source>
        <translation>Πινακίδα Φορτίου</translation>
    </message>
</context>
<context>
    <name>Region</name>
    <message>
        <source>Locale</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Language</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Currency Format</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Time Format</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Timezone</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NTP server</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NTP Active</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NTP Synced</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NTP SYNC</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Success</name>
    <message>
        <source>License Plate</source>
        <translation>Πινακίδα Οχήματος</translation>
    </message>
</context>
<context>
    <name>Terminal</name>
    <message>
        <source>Configure</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TerminalConfiguration</name>
    <message>
        <source>Show Error Description</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Back</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Save</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Update</name>
    <message>
        <source>Status</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Pending Version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Progress</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Check</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Install</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
