// Deleting records through the server and packing them away with morvautil, as the programs run:
// a pack is refused while a server or another morvautil has the file open, and removes what the
// server's DeleteRecord marked once they have let go.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/e2e/served_folder.h"

namespace {

using e2e::Finished;
using e2e::Process;
using e2e::Program;

class DeleteAndPack : public e2e::ServedFolder {
  protected:
    void SetUp() override {
        setenv("MORVA_SYNC", "off", 1);
        setenv("MORVA_LOCK_TIMEOUT", "2", 1);
        Make({"create", "CUST.DBF", "NAME:C:8", "AGE:N:3"});
        Import("CUST.DBF", "Smith,42\nJones,35\nBrown,51\nAdams,28\n");
        Make({"index", "CUST.DBF", "NAMES.NDX", "NAME"});
    }
};

TEST_F(DeleteAndPack, WhatTheServerDeletesThePackRemovesOnceTheServerHasGone) {
    Process server;
    StartServer(&server, "dde.sock", {}, {"--keep-running"});
    // NAMES is selected: Find goes in name order, from Adams (record 4) on.
    const Finished marked =
        Morvadde({"exec", "[OpenFile(CUST)][OpenIndex(NAMES)][SetRecordPos(2)][DeleteRecord]",
                  "request", "GET_DELETED", "exec", "[SetRecordPos(4)][DeleteRecord][RecallRecord]",
                  "request", "GET_DELETED", "exec", "[SetRecordPos(4)][Find(\"DELETED()\")]",
                  "request", "GET_RECORD_POSITION"});
    EXPECT_EQ(marked.code, 0) << marked.err;
    EXPECT_EQ(marked.out, "1\n0\n2\n");
    // The server keeps the file open: the pack must not replace it under the server.
    const Finished refused = Util({"pack", "CUST.DBF", "NAMES.NDX"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("CUST.DBF: another program of this product has it open"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(Util({"dump", "CUST.DBF"}).out,
              "1| |Smith   | 42\n2|*|Jones   | 35\n3| |Brown   | 51\n4| |Adams   | 28\n");
    server.Kill(SIGTERM);
    EXPECT_EQ(server.Wait(5000), 0) << server.err();

    const Finished packed = Util({"pack", "CUST.DBF", "NAMES.NDX"});
    EXPECT_EQ(packed.code, 0) << packed.err;
    EXPECT_EQ(packed.out, "2|*|Jones   | 35\n" + dir_.file("CUST.DBF") +
                              ": 1 deleted record removed, 3 remain\n" + dir_.file("NAMES.NDX") +
                              ": 3 entries\n");
    ExpectIndex("CUST.DBF", "NAMES.NDX", 3, "Adams   |3\nBrown   |2\nSmith   |1\n");
    // The next server finds the packed file.
    const Finished after =
        Session({"exec", "[OpenFile(CUST)][OpenIndex(NAMES)][Seek(Brown)]", "request",
                 "GET_RECORD_POSITION", "request", "GET_RECORD_COUNT"});
    EXPECT_EQ(after.out, "2\n3\n") << after.err;
}

TEST_F(DeleteAndPack, APackIsRefusedWhileAnotherMorvautilHasTheFileOpen) {
    Process importer;
    ASSERT_TRUE(importer.Start({Program("morvautil"), "import", dir_.file("CUST.DBF"), "-"},
                               {"MORVA_SYNC=off"}, dir_.file("importer.out"),
                               dir_.file("importer.err"), true));
    // The import opens the file first, then reads every row before it writes one: while it
    // waits for more input, it has the file open.
    ASSERT_TRUE(importer.Write("Young,47\n"));
    Finished refused;
    ASSERT_TRUE(e2e::WaitFor([&] {
        refused = Util({"pack", "CUST.DBF"});
        return refused.code != 0;
    }));
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("another program of this product has it open"), std::string::npos)
        << refused.err;
    importer.CloseInput();
    EXPECT_EQ(importer.Wait(5000), 0) << importer.err();
    EXPECT_NE(Util({"dump", "CUST.DBF"}).out.find("5| |Young   | 47"), std::string::npos);
    const Finished done = Util({"pack", "CUST.DBF"});
    EXPECT_EQ(done.code, 0) << done.err;
    EXPECT_EQ(done.out, dir_.file("CUST.DBF") + ": no deleted records; nothing was changed\n");
}

}  // namespace
