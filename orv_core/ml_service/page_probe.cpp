#include "orv_core/ml_service/page_probe.hpp"

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "orv_core/core/files/files.hpp"
#include "orv_core/core/interp/facilities.hpp"
#include "orv_core/core/processes/lifetime.hpp"
#include "orv_core/core/processes/unique_fd.hpp"
#include "orv_core/ml_service/worker_process.hpp"

namespace orv::ml_service {

namespace py = pybind11;

namespace {

using Runs = std::vector<std::pair<uintptr_t, size_t>>;  // start, size in bytes

struct PageRuns {
    Runs written, read;
};
PageRuns& used_by_analysis() {
    static auto* runs = new PageRuns();  // never destroyed
    return *runs;
}

// One line of /proc/self/maps.
struct Mapping {
    uintptr_t start = 0, end = 0;
    std::string perms;    // "rw-p" and the like
    unsigned long inode;  // 0: not a file
    std::string name;     // the file, "[heap]", "[stack]", or empty
};

std::vector<Mapping> mappings() {
    std::vector<Mapping> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        Mapping m;
        char perms[5] = {};
        unsigned long long offset = 0;
        char dev[16] = {};
        int name_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %llx %15s %lu %n", &m.start, &m.end, perms, &offset, dev,
                        &m.inode, &name_at) < 6)
            continue;
        m.perms = perms;
        m.name = line.substr(static_cast<size_t>(name_at));
        out.push_back(std::move(m));
    }
    return out;
}

// The private mappings of this process: the writable ones, and the readable
// ones of files that are not writable.
struct Mappings {
    std::vector<std::pair<uintptr_t, uintptr_t>> writable, file;
};
Mappings private_mappings() {
    Mappings out;
    for (const Mapping& m : mappings()) {
        if (m.perms == "rw-p")
            out.writable.emplace_back(m.start, m.end);
        else if (m.inode != 0 && m.perms[0] == 'r' && m.perms[1] == '-' && m.perms[3] == 'p')
            out.file.emplace_back(m.start, m.end);
    }
    return out;
}

// In the probe: the pages of `mappings` whose page-map entries have all the
// bits of `mask`, as runs of whole pages. Mappings larger than any heap
// (reservations, a sanitizer's shadow) are left out.
Runs pages_with(const std::vector<std::pair<uintptr_t, uintptr_t>>& mappings, uint64_t mask) {
    constexpr uintptr_t kLargest = 4ULL << 30;
    constexpr size_t kChunk = 1 << 16;  // entries read at a time
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    Runs runs;
    core::UniqueFd fd(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    if (!fd) return runs;
    std::vector<uint64_t> entries(kChunk);
    for (auto [start, end] : mappings) {
        if (end - start > kLargest) continue;
        for (uintptr_t from = start; from < end; from += kChunk * page) {
            size_t count = std::min<size_t>(kChunk, (end - from) / page);
            ssize_t n = ::pread(fd.get(), entries.data(), count * sizeof(uint64_t),
                                static_cast<off_t>(from / page * sizeof(uint64_t)));
            for (size_t i = 0; n > 0 && i < static_cast<size_t>(n) / sizeof(uint64_t); ++i) {
                if ((entries[i] & mask) != mask) continue;
                uintptr_t at = from + i * page;
                if (!runs.empty() && runs.back().first + runs.back().second == at)
                    runs.back().second += page;
                else
                    runs.emplace_back(at, page);
            }
        }
    }
    return runs;
}

}  // namespace

void use_huge_pages() {
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif
    constexpr uintptr_t kHuge = 2u << 20;
    for (const Mapping& m : mappings()) {
        // private, writable, not a file; stacks and other special mappings stay as they are
        if (m.perms != "rw-p" || m.inode != 0 || (!m.name.empty() && m.name != "[heap]")) continue;
        uintptr_t from = (m.start + kHuge - 1) / kHuge * kHuge, to = m.end / kHuge * kHuge;
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_COLLAPSE);  // refused: stays small
    }
}

void learn_used_pages(const std::function<void()>& analysis) {
    constexpr uint64_t kPresent = 1ULL << 63, kExclusive = 1ULL << 56;
    Mappings mappings = private_mappings();
    std::array<core::UniqueFd, 2> pipe = core::make_pipe(O_CLOEXEC);
    if (!pipe[0]) return;
    py::object process = child_process(py::cpp_function(analysis), py::tuple());
    core::interp::multiprocessing_flush_std_streams();
    const pid_t self = ::getpid();
    core::StopSignalsHeld held;  // until the probe's pidfd is held
    pid_t pid = core::interp::os_fork().cast<pid_t>();
    if (pid == 0) {
        held.let_go();
        core::end_with_parent(self);  // the template is single-threaded: the tie is to it
        pipe[0].reset();
        // Taken after the end of the child's run: a worker writes the pages
        // of that end too before its exit code is known.
        int code = bootstrap_child(process);
        for (const Runs& runs : {pages_with(mappings.writable, kPresent | kExclusive), pages_with(mappings.file, kPresent)}) {
            uint64_t count = runs.size();
            core::write_all(pipe[1].get(), reinterpret_cast<const char*>(&count), sizeof count);
            core::write_all(pipe[1].get(), reinterpret_cast<const char*>(runs.data()), runs.size() * sizeof runs[0]);
        }
        ::_exit(code);
    }
    pipe[1].reset();
    core::ChildPidfd probe = core::ChildPidfd::of(pid);  // a stop of the template ends it
    held.let_go();
    for (Runs* runs : {&used_by_analysis().written, &used_by_analysis().read}) {
        uint64_t count = 0;
        if (!core::read_all(pipe[0].get(), reinterpret_cast<char*>(&count), sizeof count)) break;
        Runs got(count);
        if (!core::read_all(pipe[0].get(), reinterpret_cast<char*>(got.data()), count * sizeof got[0])) break;
        *runs = std::move(got);
    }
    pipe[0].reset();  // a probe still writing ends on it
    ::waitpid(pid, nullptr, 0);
}

void map_pages_ahead() {
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    // Refused or gone: copied or mapped when first touched.
    for (auto [start, size] : used_by_analysis().written)
        ::madvise(reinterpret_cast<void*>(start), size, MADV_POPULATE_WRITE);
    for (auto [start, size] : used_by_analysis().read)
        ::madvise(reinterpret_cast<void*>(start), size, MADV_POPULATE_READ);
}

}  // namespace orv::ml_service
