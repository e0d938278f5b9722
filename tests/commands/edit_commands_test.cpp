// Record-buffer editing: BlankAllFields, ReplaceFieldData by field type, and the poke. None of
// them writes to the file.
#include <gtest/gtest.h>

#include <string>

#include "commands/commands.h"
#include "engine/data/d4data.h"
#include "server/output_text.h"
#include "tests/commands/command_fixture.h"

namespace {

using command_test::code;
using command_test::CommandTest;
using command_test::padded;

class EditTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        write_people();
        original_ = file_bytes("people.dbf");
        ASSERT_EQ(run(0, "OpenFile", {"PEOPLE"}), 0);
    }
    void TearDown() override {
        EXPECT_EQ(file_bytes("people.dbf"), original_) << "editing wrote to the file";
        CommandTest::TearDown();
    }
    std::string original_;
};

TEST_F(EditTest, BlankAllFieldsBlanksOnlyTheBuffer) {
    ASSERT_EQ(run(0, "SetTableCellPos", {"4", "2"}), 0);
    EXPECT_EQ(run(0, "BlankAllFields"), 0);
    EXPECT_EQ(request(0, "GET_RECORD"), padded("") + ", " + padded("", 3) + ",  ");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "4, 2");
    EXPECT_EQ(request(0, "GET_RECORD_POSITION"), "4");
    // Without a selected file there is nothing to blank, and it still succeeds.
    d4close_all();
    EXPECT_EQ(run(0, "BlankAllFields"), 0);
}

TEST_F(EditTest, DateFieldsTakeOnlyValidDates) {
    d4close_all();
    morva_test::DbfBuilder b;
    b.field("BORN", 'D', 8).field("PICTURE", 'G', 10).row({"19991231", "0000000001"});
    write_dbf(b, "dates.dbf");
    ASSERT_EQ(run(0, "OpenFile", {"DATES"}), 0);
    EXPECT_EQ(run(0, "ReplaceFieldData", {"20240229"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), "20240229");
    EXPECT_EQ(run(0, "ReplaceFieldData", {"20230229"}), code(63501));
    EXPECT_EQ(text(), "Cannot replace field data with 20230229");
    EXPECT_EQ(request(0, "GET_FIELD"), "20240229");  // refused: the field stays as it was
    // A field of a type with no conversion is refused and left alone.
    ASSERT_EQ(run(0, "SetFieldPosByNumber", {"2"}), 0);
    EXPECT_EQ(run(0, "ReplaceFieldData", {"text"}), code(63501));
    EXPECT_EQ(request(0, "GET_FIELD"), "0000000001");
}

TEST_F(EditTest, ReplaceFieldDataWithoutAField) {
    // A slot that never set a field holds field reference 0: the first field of file 0.
    EXPECT_EQ(run(4, "ReplaceFieldData", {"ZED"}), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), padded("ZED"));
    d4close_all();
    EXPECT_EQ(run(0, "ReplaceFieldData", {"ZED"}), code(63501));
    EXPECT_EQ(text(), "Cannot replace field data with ZED");
}

TEST_F(EditTest, PokeSetRecordFillsConsecutiveFields) {
    ASSERT_EQ(run(0, "SetTableCellPos", {"2", "3"}), 0);
    EXPECT_EQ(poke(0, "SET_RECORD", "BAKER,42,T"), 0);
    EXPECT_EQ(request(0, "GET_RECORD"), "BAKER     ,  42, Y");
    EXPECT_EQ(request(0, "GET_TABLE_CELL"), "2, 3");
    EXPECT_EQ(request(0, "GET_FIELD_POSITION"), "3");
}

TEST_F(EditTest, PokeOutcomes) {
    struct Case {
        const char* item;
        const char* text;
        int16_t result;
        std::string record;  // GET_RECORD afterwards, starting from record 1
        const char* cell;    // GET_TABLE_CELL afterwards, starting from 1, 2
    };
    const Case cases[] = {
        // Another item stores only the first value, into the current field.
        {"X", "7,8", 0, "SMITH     ,   7, T", "1, 2"},
        {"SET_RECORD", "A,7,", 0, "A         ,   7, T", "1, 2"},
        {"SET_RECORD", "A", 0, "A         ,  42, T", "1, 1"},
        {"SET_RECORD", "", 0, "          ,  42, T", "1, 1"},
        {"SET_RECORD", ",,F", 0, "          ,    , N", "1, 3"},
        // One value more than the file has fields: the fourth is refused, and with it the poke,
        // which leaves the record buffer as it was.
        {"SET_RECORD", "A,1,F,D", code(63501), "SMITH     ,  42, T", "1, 4"},
        // So does a value the field cannot hold.
        {"SET_RECORD", "B,1234,F", code(63501), "SMITH     ,  42, T", "1, 2"},
        {"SET_RECORD", "777,B,notadate,T", code(63501), "SMITH     ,  42, T", "1, 2"},
        {"SET_RECORD", "A,B,", code(63501), "SMITH     ,  42, T", "1, 2"},
        {"set_record", "5,C", 0, "SMITH     ,   5, T", "1, 2"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(0, "SetTableCellPos", {"1", "2"}), 0);
        output_text[0] = '\0';
        EXPECT_EQ(poke(0, c.item, c.text), c.result) << c.item << " " << c.text;
        EXPECT_EQ(request(0, "GET_RECORD"), c.record) << c.item << " " << c.text;
        EXPECT_EQ(request(0, "GET_TABLE_CELL"), c.cell) << c.item << " " << c.text;
    }
}

TEST_F(EditTest, PokeRefusesAValueLongerThanTheWorkBuffer) {
    const std::string long_value(300, 'L');
    EXPECT_EQ(poke(0, "SET_RECORD", "OK," + long_value + ",T"), code(63508));
    EXPECT_EQ(text(), "Cannot replace field data: value longer than 255 characters");
    // Refused, the poke leaves the record buffer as it was.
    EXPECT_EQ(request(0, "GET_RECORD"), "SMITH     ,  42, T");
    EXPECT_EQ(request(0, "GET_FIELD_POSITION"), "2");
    // 255 characters still fit the buffer; the field takes 10.
    EXPECT_EQ(poke(0, "SET_RECORD", std::string(255, 'M')), code(63501));
    EXPECT_EQ(text(), "Cannot replace field data with " + std::string(224, 'M'));
    EXPECT_EQ(poke(0, "SET_RECORD", std::string(10, 'M') + std::string(245, ' ')), 0);
    EXPECT_EQ(request(0, "GET_FIELD"), std::string(10, 'M'));
}

TEST_F(EditTest, PokeWithoutASelectedFileIsRefused) {
    d4close_all();
    EXPECT_EQ(poke(0, "SET_RECORD", "A,B"), code(63501));
    EXPECT_EQ(text(), "Cannot replace field data with A");
}

}  // namespace
