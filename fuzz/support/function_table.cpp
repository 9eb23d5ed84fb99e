/*
 * Maps the running program's own executable read-only and collects its function symbols into a
 * vector sorted by start address, so that name_at can find the function holding an address by
 * binary search. The names are pointers into that mapping, which the destructor unmaps, so they
 * stay valid only while the table lives. load must succeed before name_at can find anything.
 * name_at demangles the found name with the C++ ABI and reduces it to a bare name with
 * bare_function_name.
 */
#include "fuzz/support/function_table.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace wren::fuzz {

// image_ is null when load never ran or mmap failed, so only a real mapping is unmapped.
FunctionTable::~FunctionTable() {
    if (image_ != nullptr) {
        munmap(image_, image_size_);
    }
}

bool FunctionTable::load() {
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // The file must hold at least an ELF64 header before any header field is read through the
    // mapping.
    if (fstat(fd, &info) != 0 || static_cast<size_t>(info.st_size) < sizeof(Elf64_Ehdr)) {
        close(fd);
        return false;
    }
    image_size_ = static_cast<size_t>(info.st_size);
    image_ = mmap(nullptr, image_size_, PROT_READ, MAP_PRIVATE, fd, 0);
    // A mapping outlives its descriptor, so the file can be closed at once.
    close(fd);
    if (image_ == MAP_FAILED) {
        image_ = nullptr;
        return false;
    }
    const auto* base = static_cast<const uint8_t*>(image_);
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
    // The magic, the 64-bit class and the whole section header table are checked to lie within the
    // file, so every sections[i] read below stays inside the mapping.
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_shoff + static_cast<size_t>(header->e_shnum) * sizeof(Elf64_Shdr) > image_size_) {
        return false;
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr& symtab = sections[i];
        // Only SHT_SYMTAB sections are read, and only if their sh_link names an existing section,
        // which is used as the string table.
        if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= header->e_shnum) {
            continue;
        }
        const Elf64_Shdr& strtab = sections[symtab.sh_link];
        if (symtab.sh_offset + symtab.sh_size > image_size_ || strtab.sh_offset + strtab.sh_size > image_size_) {
            return false;
        }
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(base + symtab.sh_offset);
        // A partial trailing entry is dropped by the integer division.
        const size_t count = symtab.sh_size / sizeof(Elf64_Sym);
        const char* names = reinterpret_cast<const char*>(base + strtab.sh_offset);
        for (size_t s = 0; s < count; ++s) {
            const Elf64_Sym& symbol = symbols[s];
            // Symbols without a size or an address are skipped, as are names whose offset falls
            // outside the string table.
            if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 || symbol.st_value == 0 ||
                symbol.st_name >= strtab.sh_size) {
                continue;
            }
            functions_.push_back(Function{static_cast<uintptr_t>(symbol.st_value), static_cast<size_t>(symbol.st_size),
                                          names + symbol.st_name});
        }
    }
    // name_at's upper_bound needs this order.
    std::sort(functions_.begin(), functions_.end(),
              [](const Function& a, const Function& b) { return a.start < b.start; });
    // The mapping can succeed and still yield no functions, and that counts as failure.
    return !functions_.empty();
}

std::string FunctionTable::name_at(uintptr_t address) const {
    // upper_bound returns the first function starting after the address, so the one before it is
    // the last that starts at or below it. With functions at 0x1000 (size 0x40) and 0x2000, the
    // address 0x1010 steps back to 0x1000 and lies inside it, while 0x1050 falls in the gap.
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](uintptr_t a, const Function& f) { return a < f.start; });
    if (it == functions_.begin()) {
        return {};
    }
    --it;
    if (address >= it->start + it->size) {
        return {};
    }
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, or a non-zero status for a name that is not
    // mangled, such as a C function; that name is then used as it stands.
    char* demangled = abi::__cxa_demangle(it->name, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : it->name;
    std::free(demangled);
    return bare_function_name(name);
}

std::string bare_function_name(const std::string& demangled) {
    // The parameter list starts at the first '(' that does not open
    // "(anonymous namespace)".
    std::string name = demangled;
    // 21 is the length of "(anonymous namespace)". In "(anonymous
    // namespace)::intercom_tx(Intercom*, ...)", the '(' at 0 is skipped, the next '(' cuts the
    // text to "(anonymous namespace)::intercom_tx", and the last "::" leaves "intercom_tx".
    for (size_t from = 0;;) {
        const size_t open = name.find('(', from);
        if (open == std::string::npos) {
            break;
        }
        if (name.compare(open, 21, "(anonymous namespace)") == 0) {
            from = open + 21;
            continue;
        }
        name.resize(open);
        break;
    }
    const size_t scope = name.rfind("::");
    return scope == std::string::npos ? name : name.substr(scope + 2);
}

}  // namespace wren::fuzz
