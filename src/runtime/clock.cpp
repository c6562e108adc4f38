/*
 * Speeds up datetime.datetime.now() by remembering the broken-down local date and time of the last
 * value the interpreter made, and by rebuilding that value directly, with only the microseconds
 * refreshed, while the wall clock is still in that whole second and the time-zone state is
 * unchanged. The cache is a single file-level Second, filled only when clock readings taken before
 * and after the interpreter's call fall in the same second and the zone did not change between
 * them. Without the POSIX tzname, timezone and daylight globals the cache stays off and every call
 * goes to the interpreter.
 */
#include "runtime/clock.hpp"

#include <cstring>
#include <ctime>

namespace tervane {
namespace {

#if defined(__unix__) || defined(__APPLE__)
constexpr bool remembers_seconds = true;

// What the C library's local-time conversion depends on, as tzset() leaves it.
struct Zone {
    // Each name is cut to 15 bytes by strncpy; since the array starts zeroed, it is always
    // terminated and its tail bytes are zero.
    char names[2][16] = {};
    long offset = 0;
    int daylight_saving = 0;

    static Zone now() noexcept {
        Zone zone;
        for (int i = 0; i < 2; ++i)
            std::strncpy(zone.names[i], tzname[i] ? tzname[i] : "", sizeof zone.names[i] - 1);
        zone.offset = timezone;
        zone.daylight_saving = daylight;
        return zone;
    }
    bool operator==(const Zone& other) const noexcept {
        // memcmp over whole arrays is sound because copies leave the unused bytes zero.
        return std::memcmp(names, other.names, sizeof names) == 0 && offset == other.offset &&
               daylight_saving == other.daylight_saving;
    }
};
#else
constexpr bool remembers_seconds = false;
struct Zone {
    static Zone now() noexcept { return {}; }
    // Never equal, so even a stored second could not be reused on these platforms.
    bool operator==(const Zone&) const noexcept { return false; }
};
#endif

// The local date and time of one whole second, as the interpreter gave it.
struct Second {
    bool known = false;
    std::time_t second = 0;
    Zone zone;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, seconds = 0, fold = 0;
};
// Shared by every call of local_now; known stays false until a reading qualifies.
Second last;

// The wall clock as the interpreter reads it for datetime.now().
timespec wall_clock() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

}  // namespace

PyDateTime_CAPI* datetime_api() {
    if (PyDateTimeAPI == nullptr) {
        // PyDateTime_IMPORT fills PyDateTimeAPI from the datetime module's capsule; if it stays
        // null, the import failed and its error is pending.
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw PythonError{};
    }
    return PyDateTimeAPI;
}

Ref local_now() {
    PyDateTime_CAPI* api = datetime_api();
    if (remembers_seconds && last.known) {
        timespec now = wall_clock();
        // Example: a cached reading of 12:00:05 at second S, then a call at S plus 0.7 s, gives
        // 12:00:05.700000 from the cache; tv_nsec / 1000 is always 0 to 999999 microseconds.
        if (now.tv_sec == last.second && Zone::now() == last.zone)
            return Ref::steal(api->DateTime_FromDateAndTimeAndFold(
                last.year, last.month, last.day, last.hour, last.minute, last.seconds,
                static_cast<int>(now.tv_nsec / 1000), Py_None, last.fold, api->DateTimeType));
    }
    // The first reading and the zone are taken before the interpreter's call, so they bracket the
    // second it used.
    timespec before = wall_clock();
    Zone zone = Zone::now();
    Ref value = Ref::steal(PyObject_CallMethodNoArgs(reinterpret_cast<PyObject*>(api->DateTimeType),
                                                     TERVANE_NAME("now").ptr()));
    timespec after = wall_clock();
    // Kept only when the interpreter's reading certainly fell in that second and zone.
    last.known = remembers_seconds && before.tv_sec == after.tv_sec && Zone::now() == zone &&
                 PyDateTime_CheckExact(value.ptr());
    if (last.known) {
        PyObject* v = value.ptr();
        last.second = before.tv_sec;
        last.zone = zone;
        last.year = PyDateTime_GET_YEAR(v);
        last.month = PyDateTime_GET_MONTH(v);
        last.day = PyDateTime_GET_DAY(v);
        last.hour = PyDateTime_DATE_GET_HOUR(v);
        last.minute = PyDateTime_DATE_GET_MINUTE(v);
        last.seconds = PyDateTime_DATE_GET_SECOND(v);
        last.fold = PyDateTime_DATE_GET_FOLD(v);
    }
    return value;
}

}  // namespace tervane
