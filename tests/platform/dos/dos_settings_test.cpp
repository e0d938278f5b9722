// Settings are read from the environment and checked: defaults, good values, and every kind of
// bad value refused with a line that names the setting.
#include "platform/dos/dos_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace {

// Each test puts MORVA_ variables into the process environment, calls dos::load_settings, then
// looks at its result, the error line, and what dos::settings() and dos::describe_settings()
// report. The environment is shared by the whole process, so the fixture empties it around each
// test, and the loops that move from one variable to another empty it again between cases. A
// variable added to these tests belongs in clear() too, or its value leaks into later tests.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Removes the variables only; a test has to call load_settings afterwards to see the effect.
    // Running it before a test also keeps values from the developer's own shell out of the
    // defaults check.
    static void clear() {
        unsetenv("MORVA_SYNC");
        unsetenv("MORVA_LOCK_TIMEOUT");
        unsetenv("MORVA_CACHE_MB");
        unsetenv("MORVA_MAP");
        unsetenv("MORVA_SPIN_US");
    }
};

TEST_F(SettingsTest, DefaultsWhenNothingIsSet) {
    std::string error;
    ASSERT_TRUE(dos::load_settings(&error));
    EXPECT_EQ(dos::settings().sync, dos::SyncMode::full);
    EXPECT_EQ(dos::settings().lock_timeout_seconds, 10);
    EXPECT_EQ(dos::settings().cache_mb, 16);
    EXPECT_EQ(dos::settings().map, dos::MapMode::automatic);
    // -1 lies outside the accepted range of 0 to 10000, so it cannot be mistaken for a given
    // value; 0 is a real setting.
    EXPECT_EQ(dos::settings().spin_us, -1) << "not given: the spin follows the processors";
    EXPECT_EQ(dos::describe_settings(), "sync full, lock timeout 10 s, cache 16 MB, mapping auto");
}

// A number is taken up to its limit and refused one past it, the range named in the line.
TEST_F(SettingsTest, NumbersAreTakenUpToTheirLimitAndRefusedPastIt) {
    struct Case {
        const char* name;
        const char* value;
        // A pointer to member lets one loop check different int settings; it is read only when the
        // value is taken.
        int dos::Settings::*field;
        const char* refusal;  // nullptr: taken
    };
    const Case cases[] = {
        {"MORVA_LOCK_TIMEOUT", "86400", &dos::Settings::lock_timeout_seconds, nullptr},
        {"MORVA_LOCK_TIMEOUT", "86401", &dos::Settings::lock_timeout_seconds,
         "expected whole seconds, 0 to 86400"},
        {"MORVA_CACHE_MB", "65536", &dos::Settings::cache_mb, nullptr},
        {"MORVA_CACHE_MB", "65537", &dos::Settings::cache_mb, "expected whole megabytes, 0 to 65536"},
        {"MORVA_SPIN_US", "0", &dos::Settings::spin_us, nullptr},
        {"MORVA_SPIN_US", "10000", &dos::Settings::spin_us, nullptr},
        {"MORVA_SPIN_US", "10001", &dos::Settings::spin_us,
         "expected whole microseconds, 0 to 10000"},
        {"MORVA_SPIN_US", "-1", &dos::Settings::spin_us, "expected whole microseconds, 0 to 10000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // Without this, the refused MORVA_LOCK_TIMEOUT=86401 would still be set when the
        // MORVA_CACHE_MB cases run, and would make them fail too.
        clear();
        setenv(c.name, c.value, 1);
        std::string error;
        const bool taken = dos::load_settings(&error);
        if (c.refusal) {
            EXPECT_FALSE(taken);
            // The whole line is compared, for example "MORVA_SPIN_US=10001: expected whole
            // microseconds, 0 to 10000".
            EXPECT_EQ(error, std::string(c.name) + "=" + c.value + ": " + c.refusal);
        } else {
            EXPECT_TRUE(taken) << error;
            EXPECT_EQ(dos::settings().*c.field, std::atoi(c.value));
        }
    }
}

TEST_F(SettingsTest, GoodValuesAreTaken) {
    setenv("MORVA_SYNC", "off", 1);
    // Zero is a valid timeout, and the description shows it as "none" rather than "0 s".
    setenv("MORVA_LOCK_TIMEOUT", "0", 1);
    setenv("MORVA_CACHE_MB", "64", 1);
    setenv("MORVA_MAP", "off", 1);
    std::string error;
    ASSERT_TRUE(dos::load_settings(&error)) << error;
    EXPECT_EQ(dos::settings().sync, dos::SyncMode::off);
    EXPECT_EQ(dos::settings().lock_timeout_seconds, 0);
    EXPECT_EQ(dos::settings().cache_mb, 64);
    EXPECT_EQ(dos::settings().map, dos::MapMode::off);
    EXPECT_EQ(dos::describe_settings(), "sync off, lock timeout none, cache 64 MB, mapping off");
}

TEST_F(SettingsTest, MappingIsAutoOnOrOff) {
    const std::pair<const char*, dos::MapMode> cases[] = {
        {"auto", dos::MapMode::automatic}, {"on", dos::MapMode::on}, {"off", dos::MapMode::off}};
    for (const auto& [value, mode] : cases) {
        // The last argument makes setenv overwrite, so each round replaces the value before it and
        // no clear() is needed.
        setenv("MORVA_MAP", value, 1);
        std::string error;
        ASSERT_TRUE(dos::load_settings(&error)) << error;
        EXPECT_EQ(dos::settings().map, mode) << value;
        EXPECT_NE(dos::describe_settings().find(std::string(", mapping ") + value), std::string::npos);
    }
}

TEST_F(SettingsTest, BadValuesAreRefusedByName) {
    struct Case {
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"MORVA_SYNC", "maybe"},
        {"MORVA_SYNC", ""},
        {"MORVA_SYNC", "FULL"},
        {"MORVA_LOCK_TIMEOUT", "-1"},
        {"MORVA_LOCK_TIMEOUT", "2s"},
        {"MORVA_LOCK_TIMEOUT", ""},
        {"MORVA_LOCK_TIMEOUT", "99999999999"},
        {"MORVA_CACHE_MB", "1.5"},
        {"MORVA_CACHE_MB", "lots"},
        {"MORVA_MAP", "yes"},
        {"MORVA_MAP", "AUTO"},
    };
    for (const Case& c : cases) {
        clear();
        setenv(c.name, c.value, 1);
        std::string error;
        EXPECT_FALSE(dos::load_settings(&error)) << c.name << "=" << c.value;
        // rfind with position 0 can match only at the start, so this checks the "name=value: "
        // prefix and leaves the wording of the reason free.
        EXPECT_EQ(error.rfind(std::string(c.name) + "=" + c.value + ": ", 0), 0u) << error;
    }
}

}  // namespace
