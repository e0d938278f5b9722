// The sample CSV, header row and all, imported by morvautil into a file made with the sample's
// fields: the same records build_sample makes from it, byte for byte but for the logical letter
// (build_sample keeps the CSV's T or F; the engine stores Y or N).
#include <gtest/gtest.h>

#include "tests/e2e/served_folder.h"

namespace e2e {
namespace {

class SampleImport : public ServedFolder {};

TEST_F(SampleImport, TheSampleCsvImportsWithItsHeaderRowAsBuildSampleBuildsIt) {
    const std::string source = std::string(MORVA_SOURCE_DIR) + "/examples/data/";
    const Finished built = RunToEnd({Program("build_sample"), source + "customer.fields",
                                     source + "customer.csv", dir_.file("BUILT.DBF")});
    ASSERT_EQ(built.code, 0) << built.err;
    Make({"create", "IMPORTED.DBF", "CUSTNO:N:5", "NAME:C:20", "CITY:C:14", "BALANCE:N:9:2",
          "SINCE:D", "ACTIVE:L"});
    const Finished imported = RunToEnd({Program("morvautil"), "import", dir_.file("IMPORTED.DBF"),
                                        source + "customer.csv", "--header"});
    ASSERT_EQ(imported.code, 0) << imported.err;
    EXPECT_EQ(imported.out, dir_.file("IMPORTED.DBF") + ": 12 records appended\n");
    const Finished a = Util({"dump", "BUILT.DBF"});
    const Finished b = Util({"dump", "IMPORTED.DBF"});
    ASSERT_EQ(a.code, 0) << a.err;
    std::string want = a.out;
    for (size_t at = 0; (at = want.find('\n', at)) != std::string::npos; ++at) {
        char& letter = want[at - 1];
        letter = letter == 'T' ? 'Y' : letter == 'F' ? 'N' : letter;
    }
    EXPECT_EQ(b.out, want);
    EXPECT_NE(a.out.find("Abbott Supplies"), std::string::npos) << a.out;
}

}  // namespace
}  // namespace e2e
