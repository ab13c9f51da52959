#pragma once

// Stores the value when it differs from the stored one; says whether it did,
// so that a setter emits its change signal only for a real change.
template<class T>
bool storeChanged(T &stored, const T &value)
{
    if (stored == value)
        return false;
    stored = value;
    return true;
}
