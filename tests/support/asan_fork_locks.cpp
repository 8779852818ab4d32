// Preloaded after the address sanitizer's runtime in the sanitized test runs.
//
// That runtime (GCC 12's) does not hold its own locks across fork(): a child
// forked while another thread of its parent allocates inherits the
// allocator's lock held, and its first malloc waits for good. The service's
// main process forks while its log reader and other threads run, and so do
// the tests, so sanitized runs hung now and then in a child's malloc (never
// the plain build: glibc's malloc takes its locks around fork). Later
// releases of the runtime take them in a fork handler; this does the same
// with the runtime's own functions, which it does not export, found in its
// symbol table: the thread registry and the allocator, locked just before
// fork() and released after it on both sides.
//
// The stack depot, which later releases lock too, is left alone: its lock is
// one per hash bucket (a million of them), held only while a stack never
// seen is added, and a child waits only if it adds one to that very bucket;
// taking them all cost 14 ms a fork and 8 MB of pages copied into each
// child.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

using Fn = void (*)();

struct Locks {
    Fn lock_threads, unlock_threads, lock_allocator, unlock_allocator;
} g;

const char* const kNames[] = {
    "_ZN6__lsan18LockThreadRegistryEv",  "_ZN6__lsan20UnlockThreadRegistryEv",
    "_ZN6__asan18asan_mz_force_lockEv",  "_ZN6__asan20asan_mz_force_unlockEv",
};

// The functions named `kNames` of the shared object at `path`, loaded at
// `base`, from its symbol table; false unless every one was found.
bool find(const char* path, uintptr_t base, Fn* out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    void* map = ::fstat(fd, &st) == 0 ? ::mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) return false;
    const auto* file = static_cast<const unsigned char*>(map);
    const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(file);
    size_t found = 0;
    if (static_cast<size_t>(st.st_size) >= sizeof(Elf64_Ehdr) && std::memcmp(ehdr->e_ident, ELFMAG, SELFMAG) == 0 &&
        ehdr->e_ident[EI_CLASS] == ELFCLASS64 &&
        ehdr->e_shoff + static_cast<size_t>(ehdr->e_shnum) * sizeof(Elf64_Shdr) <= static_cast<size_t>(st.st_size)) {
        const size_t size = static_cast<size_t>(st.st_size);
        const auto within = [size](const Elf64_Shdr& section) {
            return section.sh_offset <= size && section.sh_size <= size - section.sh_offset;
        };
        const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file + ehdr->e_shoff);
        for (int s = 0; s < ehdr->e_shnum; ++s) {
            if (sections[s].sh_type != SHT_SYMTAB || sections[s].sh_link >= ehdr->e_shnum) continue;
            const Elf64_Shdr& names = sections[sections[s].sh_link];
            if (!within(sections[s]) || !within(names) || names.sh_size == 0 ||
                file[names.sh_offset + names.sh_size - 1] != '\0')
                continue;
            const auto* symbols = reinterpret_cast<const Elf64_Sym*>(file + sections[s].sh_offset);
            const char* strings = reinterpret_cast<const char*>(file + names.sh_offset);
            for (size_t i = 0; i < sections[s].sh_size / sizeof(Elf64_Sym); ++i) {
                if (ELF64_ST_TYPE(symbols[i].st_info) != STT_FUNC || symbols[i].st_value == 0 ||
                    symbols[i].st_name >= names.sh_size)
                    continue;
                for (size_t n = 0; n < sizeof kNames / sizeof *kNames; ++n) {
                    if (!out[n] && std::strcmp(strings + symbols[i].st_name, kNames[n]) == 0) {
                        out[n] = reinterpret_cast<Fn>(base + symbols[i].st_value);
                        ++found;
                    }
                }
            }
        }
    }
    ::munmap(map, st.st_size);
    return found == sizeof kNames / sizeof *kNames;
}

void before_fork() {
    g.lock_threads();
    g.lock_allocator();
}

void after_fork() {
    g.unlock_allocator();
    g.unlock_threads();
}

__attribute__((constructor)) void install() {
    Dl_info info{};
    void* runtime = ::dlsym(RTLD_DEFAULT, "__asan_init");
    if (!runtime || !::dladdr(runtime, &info) || !info.dli_fname) {
        std::fputs("asan_fork_locks: the address sanitizer's runtime is not loaded\n", stderr);
        return;
    }
    Fn fns[sizeof kNames / sizeof *kNames] = {};
    if (!find(info.dli_fname, reinterpret_cast<uintptr_t>(info.dli_fbase), fns)) {
        std::fprintf(stderr, "asan_fork_locks: the lock functions are not in %s; forks stay unguarded\n", info.dli_fname);
        return;
    }
    g = Locks{fns[0], fns[1], fns[2], fns[3]};
    ::pthread_atfork(before_fork, after_fork, after_fork);
}

}  // namespace
