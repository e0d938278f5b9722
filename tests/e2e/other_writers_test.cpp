// Files shared with other dBASE programs, through a real server and morvadde: a false value read
// and written back stays false, field names in small letters (as GDAL writes a CSV's columns)
// reached by name and by Find, and a blank date keyed as another library keys it, replaced by a
// date, leaving one entry that morvautil check finds sound.
#include <gtest/gtest.h>

#include "engine/expr/e4expr.h"
#include "tests/e2e/served_folder.h"
#include "tests/support/dbf_builder.h"
#include "tests/support/ndx_builder.h"

namespace e2e {
namespace {

class OtherWriters : public ServedFolder {
  protected:
    // One morvadde script against a fresh server, which ends with the script's conversation.
    Finished Run(const std::string& script) {
        Process server;
        StartServer(&server);
        if (HasFatalFailure()) return {};
        const Finished f = Script(script);
        EXPECT_EQ(server.Wait(5000), 0) << server.err();
        return f;
    }
};

TEST_F(OtherWriters, AFalseValueReadAndWrittenBackStaysFalse) {
    Make({"create", "PEOPLE.DBF", "NAME:C:5", "MEMBER:L"});
    Import("PEOPLE.DBF", "ANN,T\nBOB,F\n");
    const Finished f = Run(R"(
exec [OpenFile(PEOPLE)][SetFieldPosByName(MEMBER)][SetRecordPos(1)]
request GET_FIELD
poke X N
exec [ReplaceRecord]
request GET_FIELD
exec [SetRecordPos(2)]
request GET_FIELD
exec [ReplaceFieldData(n)][ReplaceRecord]
request GET_FIELD
)");
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(f.out, "Y\nN\nN\nN\n");
    EXPECT_EQ(Util({"dump", "PEOPLE.DBF"}).out, "1| |ANN  |N\n2| |BOB  |N\n");
}

TEST_F(OtherWriters, FieldNamesInSmallLettersAreReachedByNameAndByFind) {
    morva_test::DbfBuilder gdal;
    gdal.field("field_1", 'N', 10).field("field_2", 'C', 6);
    gdal.row({"10", "ten"}).row({"50", "fifty"}).row({"70", "linear"});
    gdal.write(dir_.file("GDAL.DBF"));
    const Finished f = Run(R"(
exec [OpenFile(GDAL)][SetRecordPos(1)][SetFieldPosByName(field_1)]
request GET_FIELD
exec [SetFieldPosByName(FIELD_2)]
request GET_FIELD
exec [Find("field_1 = 50")]
request GET_RECORD_POSITION
request GET_FIELD
exec [Find("FIELD_2 = 'lin' .AND. Field_1 > 60")]
request GET_RECORD_POSITION
)");
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(f.out, "        10\nten   \n2\nfifty \n3\n");
}

TEST_F(OtherWriters, ABlankDateKeyedAsAnotherLibraryKeysItIsReplacedWithoutATrace) {
    Make({"create", "D.DBF", "NAME:C:4", "BORN:D"});
    Import("D.DBF", "a,20240101\nb,\nc,19991231\n");
    // The index as the other library writes it: the blank date of record 2 keyed 21474835648.0.
    double day_a, day_c;
    ASSERT_EQ(c4date_to_day("20240101", &day_a), 0);
    ASSERT_EQ(c4date_to_day("19991231", &day_c), 0);
    ndxb::Options o;
    o.numeric = true;
    o.key_length = 8;
    o.expression = "BORN";
    ASSERT_TRUE(ndxb::write_ndx(
        dir_.file("BORN.NDX"), o,
        {{ndxb::num_key(day_c), 3}, {ndxb::num_key(day_a), 1}, {ndxb::num_key(21474835648.0), 2}}));
    const Finished check = Util({"check", "D.DBF", "BORN.NDX"});
    ASSERT_EQ(check.code, 0) << check.out << check.err;

    const Finished f = Run(R"(
exec [OpenFile(D)][OpenIndex(BORN)][SetRecordPos(2)]
poke SET_RECORD b,20200101
exec [ReplaceRecord]
)");
    EXPECT_EQ(f.code, 0) << f.err;
    ExpectIndex("D.DBF", "BORN.NDX", 3, "19991231|3\n20200101|2\n20240101|1\n");
}

}  // namespace
}  // namespace e2e
