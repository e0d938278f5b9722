// What each drive's file system lets a lock make coherent: network and FUSE file systems are told
// from local ones by their statfs type, and a handle opened on a network drive is not mapped
// (unless MORVA_MAP=on) and learns its length from the file server.
#include <gtest/gtest.h>
#include <linux/magic.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/dos/dos.h"
#include "platform/dos/dos_settings.h"
#include "platform/dos/dos_state.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(NetworkFileSystems, AreToldByTheirStatfsType) {
    struct Case {
        long f_type;
        const char* kind;  // null: local
    };
    const Case cases[] = {
        {NFS_SUPER_MAGIC, "nfs"},
        {SMB_SUPER_MAGIC, "smb"},
        {CIFS_SUPER_MAGIC, "smb"},
        {SMB2_SUPER_MAGIC, "smb"},
        {static_cast<long>(static_cast<int32_t>(CIFS_SUPER_MAGIC)), "smb"},  // sign-extended
        {FUSE_SUPER_MAGIC, "fuse"},
        {CEPH_SUPER_MAGIC, "ceph"},
        {V9FS_MAGIC, "9p"},
        {AFS_SUPER_MAGIC, "afs"},
        {AFS_FS_MAGIC, "afs"},
        {CODA_SUPER_MAGIC, "coda"},
        {EXT4_SUPER_MAGIC, nullptr},
        {TMPFS_MAGIC, nullptr},
        {XFS_SUPER_MAGIC, nullptr},
        {BTRFS_SUPER_MAGIC, nullptr},
        {OVERLAYFS_SUPER_MAGIC, nullptr},
        {0x7461636f, nullptr},  // OCFS2: coherent across its nodes by itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f_type);
        const char* kind = dos::network_file_system(c.f_type);
        if (c.kind == nullptr) {
            EXPECT_EQ(kind, nullptr);
        } else {
            ASSERT_NE(kind, nullptr);
            EXPECT_STREQ(kind, c.kind);
        }
    }
}

class DriveAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        morva_test::write_file(dir.file("data.bin"), std::string(100, 'x'));
        setenv("MORVA_DRIVES", ("C=" + dir.path()).c_str(), 1);
        dos::load_drive_map();
    }
    void TearDown() override {
        for (size_t h = 0; h < dos::state().fds.size(); ++h) dos::close(static_cast<int16_t>(h));
        dos::mutable_settings() = dos::Settings{};
        unsetenv("MORVA_DRIVES");
    }
    // The drive judged as lying on a FUSE file system, as a GlusterFS mount is.
    static void SeenAsFuse() { dos::state().network_kind[2] = "fuse"; }
    morva_test::TempDir dir;
};

TEST_F(DriveAccess, EachDriveIsMappedAsTheSettingAndItsFileSystemSay) {
    struct Case {
        bool fuse;
        dos::MapMode mode;
        bool maps;
        std::string described;
    };
    const Case cases[] = {
        {false, dos::MapMode::automatic, true, "C: local, mapped"},
        {false, dos::MapMode::on, true, "C: local, mapped"},
        {false, dos::MapMode::off, false, "C: local, not mapped"},
        {true, dos::MapMode::automatic, false, "C: network (fuse), not mapped"},
        {true, dos::MapMode::on, true, "C: network (fuse), mapped"},
        {true, dos::MapMode::off, false, "C: network (fuse), not mapped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.described + (c.mode == dos::MapMode::automatic ? " (auto)" : ""));
        dos::load_drive_map();
        if (c.fuse) SeenAsFuse();
        dos::mutable_settings().map = c.mode;
        const dos::DriveAccess access = dos::drive_access('C');
        EXPECT_EQ(access.network, c.fuse);
        EXPECT_EQ(access.maps, c.maps);
        EXPECT_EQ(dos::describe_drive_access(), c.described);
        // What the handles opened there do.
        const int16_t h = dos::open_existing("C:\\DATA.BIN");
        ASSERT_GE(h, 0);
        EXPECT_EQ(dos::maps(h), c.maps);
        const int16_t other = dos::open_existing("C:\\DATA.BIN");  // a mapping of its own
        ASSERT_GE(other, 0);
        dos::Mapping m = dos::map_start(other, 4096);
        EXPECT_EQ(m.bytes != nullptr, c.maps);
        dos::unmap(&m);
        EXPECT_EQ(dos::length(h), c.maps ? 4096 : 100);  // map_start reserves what it maps
        dos::close(other);
        dos::close(h);
        morva_test::write_file(dir.file("data.bin"), std::string(100, 'x'));
    }
}

TEST_F(DriveAccess, ALengthOnANetworkDriveIsAskedAfreshEachTime) {
    SeenAsFuse();
    const int16_t h = dos::open_existing("DATA.BIN");
    ASSERT_GE(h, 0);
    EXPECT_EQ(dos::length(h), 100);
    // Another program lengthens the file: the next length tells.
    morva_test::write_file(dir.file("data.bin"), std::string(612, 'y'));
    EXPECT_EQ(dos::length(h), 612);
    dos::faults().fail_length = 1;
    EXPECT_EQ(dos::length(h), -1);
    dos::reset_faults();
}

TEST_F(DriveAccess, TheCurrentDriveOrTheLetterNamedDecides) {
    setenv("MORVA_DRIVES", ("C=" + dir.path() + ";D=" + dir.path()).c_str(), 1);
    dos::load_drive_map();
    dos::state().network_kind[3] = "nfs";
    const int16_t on_c = dos::open_existing("data.bin");
    const int16_t on_d = dos::open_existing("D:DATA.BIN");
    ASSERT_GE(on_c, 0);
    ASSERT_GE(on_d, 0);
    EXPECT_TRUE(dos::maps(on_c));
    EXPECT_FALSE(dos::maps(on_d));
    EXPECT_EQ(dos::describe_drive_access(), "C: local, mapped; D: network (nfs), not mapped");
}

}  // namespace
