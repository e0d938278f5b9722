// The platform on Windows: the interfaces of platform/win16/windows.h and platform/dos/dos.h
// (and of platform/win16/win16.h what a program entry uses: RunProgram, the message spy, the
// counts) on the real Win32 API, chosen at build time in place of the Linux stand-ins. The
// program above them is the same; what Win32 does differently is settled here:
//
//   handles    The program knows windows and global memory blocks by 16-bit numbers, each kind
//              in its own space, standing for real HWNDs (its own and its clients') and
//              HGLOBALs; a number is not given out again soon after it dies. Atoms are the
//              system's global atoms, 16-bit on Win32 too.
//   DDE        Posted DDE messages are packed and unpacked as Win32 requires (PackDDElParam),
//              the execute block travels alone in lParam, and an initiate's answer is sent with
//              its two atoms unpacked, a reference of each added for the receiver, which
//              deletes them as Win32's DDE rules have it. The program's status and flags words hold their bits in
//              the reverse order of Win32's (its fAck is bit 0, Win32's bit 15): each word is
//              turned around on its way out and in, so real clients see Windows' own words.
//   blocks     A client's block (an execute's, a poke's) is known by its number while the
//              message that brought it is handled; the program frees only what DDE gives it.
//   waits      While the program waits on one window (PeekMessage filtered on it: the
//              acknowledgement wait of its data), that window's next transaction (execute,
//              request, poke) stays queued for the message loop: handled inside the wait, each
//              would go a level deeper. Its arrival says the client went on without
//              acknowledging (DDEML under Wine never acknowledges requested data), so it ends
//              the wait as the window's timer would.
//   files      Names are the host's, drive letters included; locks are LockFileEx locks at the
//              offsets the engine asks for; nothing is mapped (the engine reads and writes with
//              system calls, as with MORVA_MAP=off). The fault seam's power cut (drop_unsynced)
//              is the Linux build's only.
//   entry      Ctrl+C, Ctrl+Break and the console's closing post WM_CLOSE to the program's
//              top-level windows, as SIGINT and SIGTERM do on Linux.
#pragma once

namespace win32 {

// Whether another copy of the program runs in this session: it holds the instance mutex named
// after `name`, which this call takes for the rest of the process otherwise.
bool AnotherInstanceRuns(const char* name);

}  // namespace win32
