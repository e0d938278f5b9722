// Records and fields wider than the server's 255 characters of reply: read whole by a client
// that raised its reply limit in its hello, refused (never cut) for one that did not; and values
// poked whole, commas, quotes and brackets and all.
#include <gtest/gtest.h>
#include <signal.h>

#include "client/client.h"
#include "tests/e2e/served_folder.h"

namespace e2e {
namespace {

using morva_client::Client;
using morva_client::Conversation;

class WideReplies : public ServedFolder {};

TEST_F(WideReplies, AClientThatRaisedItsLimitReadsWideRecordsWholeAndOneThatDidNotIsRefused) {
    // 1 + 400 + 299 = 700 bytes a record.
    Make({"create", "WIDE.DBF", "TEXT:C:400", "MORE:C:299"});
    const std::string text(395, 't'), more(299, 'm');
    Import("WIDE.DBF", "ab" + text + "cde," + more + "\n");
    Process server;
    StartServer(&server, "dde.sock", {}, {"--keep-running"});

    const Finished wide = Morvadde({"exec", "[OpenFile(WIDE)]", "request", "GET_FIELD", "request",
                                    "GET_RECORD_BYTES", "request", "GET_RECORD"});
    EXPECT_EQ(wide.code, 0) << wide.err;
    const std::string field = "ab" + text + "cde";
    EXPECT_EQ(wide.out, field + "\n" + " " + field + more + "\n" + field + ", " + more + "\n");

    const Finished narrow = Morvadde({"--short-replies", "exec", "[OpenFile(WIDE)]", "request",
                                      "GET_FIELD", "request", "GET_RECORD_BYTES"});
    EXPECT_EQ(narrow.code, 1);
    EXPECT_EQ(narrow.out, "");
    EXPECT_NE(narrow.err.find("request GET_FIELD refused: Cannot get GET_FIELD: reply longer than "
                              "255 characters"),
              std::string::npos)
        << narrow.err;
    EXPECT_NE(narrow.err.find("request GET_RECORD_BYTES refused"), std::string::npos) << narrow.err;

    // The client library asks as it is told; what it was granted comes back.
    Client c;
    ASSERT_TRUE(c.Connect(socket(), 5000, 0, 1000)) << c.error();
    EXPECT_EQ(c.reply_limit(), 1000);
    const Conversation talk = c.Initiate("MORVADBF.EXE", "LIB");
    ASSERT_TRUE(c.Execute(talk, "[OpenFile(WIDE)]").accepted());
    EXPECT_EQ(c.Request(talk, "GET_RECORD_BYTES").text, " " + field + more);
    EXPECT_EQ(c.Terminate(talk).status, morva_client::Reply::Status::kTerminated);
    kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.Wait(5000), 0) << server.err();
}

TEST_F(WideReplies, AValuePokedWholeIsStoredExactly) {
    Make({"create", "PEOPLE.DBF", "NAME:C:40", "AGE:N:3"});
    Import("PEOPLE.DBF", "SMITH,42\n");
    const std::string value = "Doe, \"Jo\" [x] (y), 'z'";
    const Finished f = Session({"exec", "[OpenFile(PEOPLE)][SetFieldPosByName(NAME)]", "poke",
                                "SET_FIELD_VALUE", value, "exec", "[ReplaceRecord]", "request",
                                "GET_FIELD", "poke", "SET_FIELD_VALUE", std::string(41, 'x')});
    EXPECT_EQ(f.code, 1) << f.err;
    EXPECT_EQ(f.out, value + std::string(40 - value.size(), ' ') + "\n");
    EXPECT_NE(f.err.find("refused: Cannot replace field data with " + std::string(41, 'x')),
              std::string::npos)
        << f.err;
    EXPECT_EQ(Util({"dump", "PEOPLE.DBF"}).out, "1| |" + value + std::string(40 - value.size(), ' ') + "| 42\n");
}

}  // namespace
}  // namespace e2e
