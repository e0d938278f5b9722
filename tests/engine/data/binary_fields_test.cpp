// Files of other dialects with fields this engine does not write as text (Visual FoxPro's
// binary numbers, date-times, null flags and binary memo pointers): they are read as ever, but a
// write would fill those fields with blanks the other programs read as garbage, so every append
// and replacement is refused, naming the field, and nothing changes.
#include <gtest/gtest.h>

#include "engine/data/d4data.h"
#include "tests/engine/data/engine_fixture.h"

namespace {

class BinaryFields : public engine_test::EngineTest {};

TEST_F(BinaryFields, FilesWithFieldsNotWrittenAsTextAreReadButNeverWritten) {
    struct Case {
        char type;
        int width;
        bool written;
    } cases[] = {
        {'C', 4, true},  {'N', 4, true},  {'F', 4, true},  {'D', 8, true},  {'L', 1, true},
        {'M', 10, true}, {'G', 10, true}, {'B', 10, true},  // block numbers as ten digits
        {'M', 4, false}, {'I', 4, false}, {'T', 8, false}, {'Y', 8, false}, {'B', 8, false},
        {'0', 1, false}, {'@', 8, false}, {'+', 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.type) + std::to_string(c.width));
        engine_test::reset_engine();
        morva_test::DbfBuilder b;
        b.version(0x30).field("NAME", 'C', 6).field("OTHER", c.type, c.width);
        b.raw_row(" ANN   " + std::string(static_cast<size_t>(c.width), '\x01'));
        b.write(path("vfp.dbf"));
        const std::string before = morva_test::read_file(path("vfp.dbf"));
        ASSERT_GE(d4open_file("VFP"), 0);
        ASSERT_EQ(d4goto(1), 0);
        EXPECT_EQ(std::string(f4field_string(f4field_ref(1))), "ANN   ");
        ASSERT_EQ(f4field_replace(f4field_ref(1), "BOB"), 0);
        for (int32_t r : {1, 0}) {
            testing::internal::CaptureStderr();
            const int16_t rc = d4write_record(r);
            const std::string said = testing::internal::GetCapturedStderr();
            if (c.written) {
                EXPECT_EQ(rc, 0) << said;
                continue;
            }
            EXPECT_EQ(rc, -1);
            EXPECT_NE(said.find("VFP.DBF: field OTHER is of type " + std::string(1, c.type) +
                                ", " + std::to_string(c.width) + " bytes, which this engine does "
                                "not write"),
                      std::string::npos)
                << said;
        }
        d4close_all();
        if (!c.written) {
            EXPECT_TRUE(morva_test::read_file(path("vfp.dbf")) == before) << "the file was written";
        }
    }
}

}  // namespace
