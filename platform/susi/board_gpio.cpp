// Stand-in for the board's GPIO library: eight lines held in memory (or read
// from a control file), board strings, and forced statuses for tests.
#include "board_gpio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// The values index both functionNames and Board::forced, so a new call needs its name at the same
// position; FunctionCount stays last because it sizes both arrays.
enum Function { Initialize, GetString, GetDirection, SetDirection, GetLevel, FunctionCount };

const char *const functionNames[FunctionCount] = {
    "SusiLibInitialize", "SusiBoardGetStringA", "SusiGPIOGetDirection",
    "SusiGPIOSetDirection", "SusiGPIOGetLevel",
};

// One state shared by the library calls and the test controls. Its own methods take no lock: the
// exported functions hold the mutex while they touch it.
struct Board
{
    std::mutex mutex;
    bool initialized = false;
    int levels[BOARD_GPIO_LINES] = {};
    uint32_t directions[BOARD_GPIO_LINES] = {};
    int levelReads[BOARD_GPIO_LINES] = {};
    uint32_t forced[FunctionCount] = {};
    std::map<uint32_t, std::string> strings;

    Board() { reset(); }

    // The default strings come only from this method, hence the call in the constructor.
    // Afterwards the library counts as not initialised, so a test has to call SusiLibInitialize
    // again before the other library calls succeed.
    void reset()
    {
        initialized = false;
        for (int i = 0; i < BOARD_GPIO_LINES; ++i) {
            levels[i] = 0;
            directions[i] = 0;
            levelReads[i] = 0;
        }
        for (uint32_t &status : forced)
            status = BOARD_STATUS_OK;
        strings.clear();
        strings[BOARD_STRING_MODEL] = "GPIO-SIM-8";
        strings[BOARD_STRING_FIRMWARE] = "SIM 1.0";
    }

    // Status of a call before it does anything: forced, or not initialised.
    uint32_t precheck(Function f, bool needsInit = true) const
    {
        // OK doubles as the mark for nothing forced. A forced status also wins over the
        // initialisation check: with 0x103 forced on a call, it returns 0x103 even before
        // SusiLibInitialize.
        if (forced[f] != BOARD_STATUS_OK)
            return forced[f];
        if (needsInit && !initialized)
            return BOARD_STATUS_NOT_INITIALIZED;
        return BOARD_STATUS_OK;
    }
};

Board &board()
{
    static Board instance;
    return instance;
}

bool validLine(uint32_t id)
{
    return id < BOARD_GPIO_LINES;
}

// The level of a line from the control file; 0 for anything but '1'.
int fileLevel(const char *path, uint32_t line)
{
    // Opened anew for each read, so an edit of the file between two reads shows up in the second.
    FILE *file = std::fopen(path, "r");
    if (!file)
        return 0;
    int level = 0;
    for (uint32_t i = 0;; ++i) {
        const int c = std::fgetc(file);
        if (c == EOF || c == '\n' || c == '\r')
            break;
        if (i == line) {
            level = (c == '1') ? 1 : 0;
            break;
        }
    }
    std::fclose(file);
    return level;
}

} // namespace

extern "C" {

uint32_t SusiLibInitialize(void)
{
    Board &b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Skips the initialisation check, as this call is the one that satisfies it. A forced failure
    // leaves the flag as it was.
    const uint32_t status = b.precheck(Initialize, false);
    if (status == BOARD_STATUS_OK)
        b.initialized = true;
    return status;
}

uint32_t SusiBoardGetStringA(uint32_t id, char *buffer, uint32_t *length)
{
    Board &b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    const uint32_t status = b.precheck(GetString);
    if (status != BOARD_STATUS_OK)
        return status;
    if (!length)
        return BOARD_STATUS_INVALID_ARGUMENT;
    const auto it = b.strings.find(id);
    if (it == b.strings.end())
        return BOARD_STATUS_NOT_SUPPORTED;
    const std::string &text = it->second;
    const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
    // A null buffer asks for the size alone. For "SIM 1.0", a buffer of 4 bytes gets "SIM" and a
    // NUL, and the length is set to 8, NUL included, for a second try. The test for a length above
    // 0 keeps the subtraction from wrapping round.
    if (!buffer || *length < needed) {
        if (buffer && *length > 0) {
            std::memcpy(buffer, text.data(), *length - 1);
            buffer[*length - 1] = '\0';
        }
        *length = needed;
        return BOARD_STATUS_MORE_DATA;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *length = needed;
    return BOARD_STATUS_OK;
}

uint32_t SusiGPIOGetDirection(uint32_t id, uint32_t bitmask, uint32_t *direction)
{
    (void)bitmask;
    Board &b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    const uint32_t status = b.precheck(GetDirection);
    if (status != BOARD_STATUS_OK)
        return status;
    if (!validLine(id) || !direction)
        return BOARD_STATUS_INVALID_ARGUMENT;
    *direction = b.directions[id];
    return BOARD_STATUS_OK;
}

uint32_t SusiGPIOSetDirection(uint32_t id, uint32_t bitmask, uint32_t direction)
{
    (void)bitmask;
    Board &b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    const uint32_t status = b.precheck(SetDirection);
    if (status != BOARD_STATUS_OK)
        return status;
    if (!validLine(id) || direction > 1)
        return BOARD_STATUS_INVALID_ARGUMENT;
    // Stored for SusiGPIOGetDirection only; the level calls do not look at it.
    b.directions[id] = direction;
    return BOARD_STATUS_OK;
}

uint32_t SusiGPIOGetLevel(uint32_t id, uint32_t bitmask, uint32_t *level)
{
    (void)bitmask;
    Board &b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    const uint32_t status = b.precheck(GetLevel);
    if (status != BOARD_STATUS_OK)
        return status;
    if (!validLine(id) || !level)
        return BOARD_STATUS_INVALID_ARGUMENT;
    // Counted past the checks, so a read refused by a forced status, missing initialisation or a
    // bad argument does not add to it.
    ++b.levelReads[id];
    const char *path = std::getenv("BOARD_SIM_GPIO_FILE");
    if (path && *path)
        *level = static_cast<uint32_t>(fileLevel(path, id));
    else
        *level = static_cast<uint32_t>(b.levels[id]);
    return BOARD_STATUS_OK;
}

void BoardSimReset(void)
{
    Board &b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.reset();
}

// A line out of range is ignored without a report, and any level other than 0 is stored as 1.
void BoardSimSetLevel(int line, int level)
{
    Board &b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (line >= 0 && line < BOARD_GPIO_LINES)
        b.levels[line] = level ? 1 : 0;
}

void BoardSimSetString(uint32_t id, const char *text)
{
    Board &b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    if (text)
        b.strings[id] = text;
    else
        b.strings.erase(id);
}

// The status stays in force for later calls of that function until 0 is given here or
// BoardSimReset runs.
int BoardSimForceStatus(const char *function, uint32_t status)
{
    if (!function)
        return 0;
    Board &b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    for (int f = 0; f < FunctionCount; ++f) {
        if (std::strcmp(function, functionNames[f]) == 0) {
            b.forced[f] = status;
            return 1;
        }
    }
    return 0;
}

int BoardSimLevelReads(int line)
{
    Board &b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    return (line >= 0 && line < BOARD_GPIO_LINES) ? b.levelReads[line] : 0;
}

} // extern "C"
