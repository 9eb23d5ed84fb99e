// Command registry: a named, thread-safe table of shell commands.
//
// A dictionary from command name (a copy made at insertion) to the
// command's record, guarded by a recursive mutex. The global registry is
// created at start-up and published as the record "cli"; every shell looks
// commands up in it, and each shell keeps a small one of its own for its
// built-in commands. Iteration order is the dictionary's (stable while the
// registry does not change), not alphabetical.
//
// Every operation takes the registry's mutex, so any thread may use it at
// any time; thread context only. A null registry, name or callback is a
// check failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "lib/cli/cli.h"
#include "lib/kesu/core/semaphore.h"
#include "lib/kesu/core/string.h"

// The record kept per command; copied out by cli_registry_get_command.
typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth;  // bytes of the thread that runs the command
    // Maximum 1, initially 1, present only for CliCommandFlagExclusive
    // commands (else null). A shell takes it without waiting before it
    // runs the command and gives it back afterwards.
    KesuSemaphore* run_semaphore;
} CliRegistryCommand;

struct CliCommandNameHash {
    size_t operator()(const KesuString* name) const {
        return kesu_string_hash(name);
    }
};
struct CliCommandNameEqual {
    bool operator()(const KesuString* a, const KesuString* b) const {
        return kesu_string_equal(a, b);
    }
};

// Name -> command. The keys belong to the registry: read them, never free
// or change them.
using CliCommandDict = std::unordered_map<KesuString*, CliRegistryCommand, CliCommandNameHash, CliCommandNameEqual,
                                          KesuAllocator<std::pair<KesuString* const, CliRegistryCommand>>>;

typedef struct CliRegistry CliRegistry;

// The stack of a command registered without one.
#define CLI_REGISTRY_DEFAULT_STACK_SIZE 4096u

// An empty registry.
CliRegistry* cli_registry_alloc();
// A new registry holding copies of every command of `registry` (an
// exclusive command gets a run semaphore of its own).
CliRegistry* cli_registry_alloc_clone(CliRegistry* registry);
// Frees the registry, its names and the run semaphores. Nobody may be using
// it any more.
void cli_registry_free(CliRegistry* registry);

// Registers `callback` under a copy of `name`, replacing any command of the
// same name (and freeing its run semaphore, so it must not be running).
// `name` must not contain a space, and CliCommandFlagUseShellThread together
// with CliCommandFlagDontAttachStdio is refused (check failures).
// `stack_size`: bytes of the thread that runs the command.
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size);
// The same with CLI_REGISTRY_DEFAULT_STACK_SIZE.
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);
// Removes the command; false when there was none of that name.
bool cli_registry_delete_command(CliRegistry* registry, const char* name);

// If `name` is registered, copies its record into *out and returns true;
// otherwise returns false and leaves *out untouched. The copy lets the
// caller run the command without holding the lock.
bool cli_registry_get_command(CliRegistry* registry, const KesuString* name, CliRegistryCommand* out);

// Hold the registry across an iteration of cli_registry_get_commands. The
// mutex is recursive: the holder may still call the functions above.
void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
// The dictionary itself, for iteration between lock and unlock only.
CliCommandDict* cli_registry_get_commands(CliRegistry* registry);
