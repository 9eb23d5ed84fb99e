// The functions of this program by address, read from its own symbol table
// (/proc/self/exe), so that a crash site's return address can be named
// without an outside symbolizer, in a forked child too (the table is read
// once, before the snapshot).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wren::fuzz {

class FunctionTable {
public:
    FunctionTable() = default;
    ~FunctionTable();
    FunctionTable(const FunctionTable&) = delete;
    FunctionTable& operator=(const FunctionTable&) = delete;

    // False when the program has no symbol table (stripped) or cannot be read.
    bool load();

    // The function whose code holds `address`, as its bare name: no
    // namespaces, no parameters ("intercom_meta_channel_data"). Empty when
    // none does.
    std::string name_at(uintptr_t address) const;

private:
    struct Function {
        uintptr_t start;
        size_t size;
        const char* name;  // mangled, in the mapped file
    };
    std::vector<Function> functions_;  // by start
    void* image_ = nullptr;
    size_t image_size_ = 0;
};

// "(anonymous namespace)::intercom_tx(Intercom*, ...)" -> "intercom_tx".
std::string bare_function_name(const std::string& demangled);

}  // namespace wren::fuzz
