#include "platform/timezone.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace {

// Sets TZ for one test and puts the old value back.
class CZone {
  public:
    explicit CZone(const char* zone) {
        const char* old = getenv("TZ");
        saved = old != nullptr;
        if (saved) {
            value = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~CZone() {
        if (saved) {
            setenv("TZ", value.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool saved = false;
    std::string value;
};

}  // namespace

TEST(TimeZone, StandardNameEvenInSummerAndWhileOtherThreadsFormatTimes) {
    CZone zone(":Europe/Berlin");
    // Local times from 1890 (local mean time, "LMT") and from a summer
    // ("CEST") make the C library rewrite its zone names while the notice
    // asks for the standard one.
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (time_t t : {time_t{-2500000000}, time_t{1719835200}}) {
        writers.emplace_back([t, &done] {
            while (!done.load()) {
                (void)platform::LocalTime(t);
            }
        });
    }
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        names.push_back(platform::StandardZoneName());
    }
    done = true;
    for (auto& writer : writers) {
        writer.join();
    }
    for (const auto& name : names) {
        ASSERT_EQ(name, "CET");
    }
}
