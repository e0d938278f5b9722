// Clients that leave while another conversation is open, through real processes: their
// terminates are refused, yet their slots and topics come back, so that any number of passing
// clients neither locks out the next one nor keeps the server from ending with the last live
// one.
#include "tests/e2e/served_folder.h"

namespace e2e {
namespace {

class DepartedClients : public ServedFolder {};

TEST_F(DepartedClients, PassingClientsLeaveRoomAndTheLastOneEndsTheServer) {
    Make({"create", "CUST.DBF", "NAME:C:10"});
    Process server;
    StartServer(&server);
    ASSERT_FALSE(HasFatalFailure());

    // One client holds a conversation while others come and go.
    Process holder;
    ASSERT_TRUE(holder.Start({Program("morvadde"), "--topic", "HOLD"}, Env(),
                             dir_.file("holder.out"), dir_.file("holder.err"), true));
    ASSERT_TRUE(holder.Write("exec [OpenFile(CUST)]\nrequest GET_RECORD_COUNT\n"));
    // Its first answer shows its conversation is open before anybody else comes.
    ASSERT_TRUE(WaitFor([&] { return holder.out() == "0\n"; })) << holder.err();

    // Eight passing clients on three topics: more departures than there are slots.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const std::string topic = "T" + std::to_string(i % 3);
        const Finished f = RunToEnd(
            {Program("morvadde"), "--topic", topic, "exec", "[OpenFile(CUST)]", "request",
             "GET_RECORD_COUNT"},
            Env());
        EXPECT_EQ(f.code, 0) << f.err;
        EXPECT_EQ(f.out, "0\n");
    }
    // The passing clients' slots stay until the next initiate, but their clients have gone:
    // the holder's terminate is the last live one and ends the server.
    ASSERT_TRUE(holder.Write("request GET_RECORD_COUNT\n"));
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(10000), 0) << holder.err();
    EXPECT_EQ(holder.out(), "0\n0\n");
    EXPECT_EQ(server.Wait(5000), 0) << "the server did not end with the last live client\n"
                                    << server.err();
}

}  // namespace
}  // namespace e2e
