/*
 * Swaps entries of the global platform_file_ops table for functions that count, fail or shorten
 * calls, and puts the saved table back when the guard goes. The functions behind FaultIo share one
 * file-wide state, since a plain function has no object to look in. TrickleReads replaces only the
 * read entry and reads straight from platform_posix_file_ops, so a read fault installed earlier is
 * not seen while it lives.
 */
#include "tests/support/fault_io.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

struct FaultState {
    FaultPlan plan;
    PlatformFileOps next;  // the operations the faults sit on
    int writes = 0;
    int reads = 0;
    int opens_rw = 0;
    int syncs = 0;
    bool crashed = false;
    std::vector<WriteSeen> log;
    bool active = false;
};
FaultState state;

int fault_open_read(const char* path) {
    if (state.plan.open_read_errno) {
        errno = state.plan.open_read_errno;
        return -1;
    }
    return state.next.open_read(path);
}

int fault_open_rw(const char* path) {
    ++state.opens_rw;
    if (state.plan.open_rw_errno) {
        errno = state.plan.open_rw_errno;
        return -1;
    }
    return state.next.open_rw(path);
}

int fault_create(const char* path) {
    if (state.plan.create_errno) {
        errno = state.plan.create_errno;
        return -1;
    }
    return state.next.create(path);
}

long fault_read(int fd, void* buf, size_t count) {
    if (++state.reads == state.plan.read_at) {
        errno = state.plan.read_errno;
        return -1;
    }
    return state.next.read(fd, buf, count);
}

long fault_write(int fd, const void* buf, size_t count) {
    const int n = ++state.writes;
    const FaultPlan& p = state.plan;
    // The position is asked for before the write moves it, and from the layer below, so the
    // question itself is not counted.
    state.log.push_back({state.next.seek(fd, 0, SEEK_CUR), count, state.syncs});
    if (state.crashed) {
        errno = EIO;
        return -1;
    }
    // With write_keep 40 and 100 bytes asked, 40 reach the file, yet the caller is told the write
    // failed.
    if (p.crash && n == p.write_at) {
        state.crashed = true;
        if (p.write_keep > 0)
            state.next.write(fd, buf, size_t(p.write_keep) < count ? size_t(p.write_keep) : count);
        errno = EIO;
        return -1;
    }
    // With write_at 3, writes 1 and 2 pass through; write 4 does too, unless disk_full sends it on
    // to the same fault.
    if (p.write_at == 0 || n < p.write_at || (n > p.write_at && !p.disk_full))
        return state.next.write(fd, buf, count);
    if (p.write_keep < 0) {
        errno = p.write_errno;
        return -1;
    }
    const size_t keep = size_t(p.write_keep) < count ? size_t(p.write_keep) : count;
    // A write_keep of 0 reports 0 bytes stored and leaves errno alone.
    return keep == 0 ? 0 : state.next.write(fd, buf, keep);
}

int64_t fault_seek(int fd, int64_t offset, int whence) {
    return state.next.seek(fd, offset, whence);
}

int fault_close(int fd) {
    const int r = state.next.close(fd);
    if (state.plan.close_errno) {
        errno = state.plan.close_errno;
        return -1;
    }
    return r;
}

int fault_sync(int fd) {
    const int n = ++state.syncs;
    if (state.crashed || n == state.plan.sync_at) {
        errno = state.crashed ? EIO : state.plan.sync_errno;
        return -1;
    }
    return state.next.sync(fd);
}

}  // namespace

FaultIo::FaultIo(const FaultPlan& plan) : saved_(platform_file_ops) {
    // Thrown before anything is changed, so the guard already in force keeps its counts and its
    // table.
    if (state.active) throw std::logic_error("FaultIo guards do not nest");
    state = FaultState{};
    state.plan = plan;
    // Must be copied before the table is overwritten, or the fault functions would call
    // themselves.
    state.next = platform_file_ops;
    state.active = true;
    platform_file_ops = {fault_open_read, fault_open_rw, fault_create, fault_read,
                         fault_write,     fault_seek,    fault_close,  fault_sync};
}

FaultIo::~FaultIo() {
    platform_file_ops = saved_;
    state.active = false;
}

int FaultIo::writes() const {
    return state.writes;
}
int FaultIo::reads() const {
    return state.reads;
}
int FaultIo::opens_rw() const {
    return state.opens_rw;
}
int FaultIo::syncs() const {
    return state.syncs;
}
const std::vector<WriteSeen>& FaultIo::write_log() const {
    return state.log;
}

namespace {

constexpr size_t kTricklePieces[] = {1, 3, 7, 2, 5, 4, 6};
size_t g_trickle_piece = 0;
long g_trickle_reads = 0;

long trickle_read(int fd, void* buf, size_t count) {
    ++g_trickle_reads;
    // The cycle runs on across calls and descriptors. A reader that wants 8 bytes at the start
    // gets 1, then 3, then the last 4 out of a piece of 7.
    const size_t n = std::min(count, kTricklePieces[g_trickle_piece++ % std::size(kTricklePieces)]);
    return platform_posix_file_ops.read(fd, buf, n);
}

}  // namespace

TrickleReads::TrickleReads() : saved_(platform_file_ops) {
    g_trickle_piece = 0;
    g_trickle_reads = 0;
    platform_file_ops.read = trickle_read;
}

TrickleReads::~TrickleReads() {
    platform_file_ops = saved_;
}

long TrickleReads::reads() const {
    return g_trickle_reads;
}
