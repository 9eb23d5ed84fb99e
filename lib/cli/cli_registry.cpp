// The command registry: an unordered map on the firmware heap under a
// recursive mutex.
#include "lib/cli/cli_registry.h"

#include <cstring>

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/mutex.h"

struct CliRegistry {
    CliCommandDict commands;
    KesuMutex* mutex;
};

namespace {

// Holds the registry's mutex for the extent of a scope.
class RegistryLock {
public:
    explicit RegistryLock(CliRegistry* registry) : registry_(registry) {
        cli_registry_lock(registry_);
    }
    ~RegistryLock() {
        cli_registry_unlock(registry_);
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    CliRegistry* registry_;
};

void command_release(CliRegistryCommand* command) {
    if (command->run_semaphore != nullptr) {
        kesu_semaphore_free(command->run_semaphore);
        command->run_semaphore = nullptr;
    }
}

// Inserts under a copy of `name`, replacing what was there. Under the lock.
void insert_locked(CliRegistry* registry, const char* name, const CliRegistryCommand& command) {
    KesuString* key = kesu_string_alloc_set_str(name);
    auto found = registry->commands.find(key);
    if (found != registry->commands.end()) {
        command_release(&found->second);
        found->second = command;
        kesu_string_free(key);
        return;
    }
    registry->commands.emplace(key, command);
}

}  // namespace

CliRegistry* cli_registry_alloc() {
    auto* registry = new (malloc(sizeof(CliRegistry))) CliRegistry{};
    registry->mutex = kesu_mutex_alloc(KesuMutexTypeRecursive);
    return registry;
}

CliRegistry* cli_registry_alloc_clone(CliRegistry* registry) {
    kesu_check(registry != nullptr);
    CliRegistry* clone = cli_registry_alloc();
    RegistryLock lock(registry);
    for (const auto& [name, command] : registry->commands) {
        CliRegistryCommand copy = command;
        if (copy.run_semaphore != nullptr) {
            // A clone runs its exclusive commands on a count of its own.
            copy.run_semaphore = kesu_semaphore_alloc(1, 1);
        }
        clone->commands.emplace(kesu_string_alloc_set(name), copy);
    }
    return clone;
}

void cli_registry_free(CliRegistry* registry) {
    kesu_check(registry != nullptr);
    kesu_check(kesu_mutex_acquire(registry->mutex, KesuWaitForever) == KesuStatusOk);
    // Nobody else may be using the registry by now; the mutex is taken only
    // to wait for a caller that was finishing with it.
    kesu_check(kesu_mutex_release(registry->mutex) == KesuStatusOk);
    kesu_mutex_free(registry->mutex);
    for (auto& [name, command] : registry->commands) {
        command_release(&command);
        kesu_string_free(name);
    }
    registry->commands.clear();
    registry->~CliRegistry();
    free(registry);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size) {
    kesu_check(registry != nullptr);
    kesu_check(name != nullptr);
    kesu_check(callback != nullptr);
    // The shell splits a command line at its first space: such a name could
    // never be typed.
    kesu_check(strchr(name, ' ') == nullptr);
    // A command on the shell's thread shares the shell's standard I/O, so it
    // cannot run without it.
    kesu_check(!((flags & CliCommandFlagUseShellThread) != 0 && (flags & CliCommandFlagDontAttachStdio) != 0));

    CliRegistryCommand command = {
        .context = context,
        .execute_callback = callback,
        .flags = flags,
        .stack_depth = stack_size,
        .run_semaphore = (flags & CliCommandFlagExclusive) != 0 ? kesu_semaphore_alloc(1, 1) : nullptr,
    };
    RegistryLock lock(registry);
    insert_locked(registry, name, command);
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context, CLI_REGISTRY_DEFAULT_STACK_SIZE);
}

bool cli_registry_delete_command(CliRegistry* registry, const char* name) {
    kesu_check(registry != nullptr);
    kesu_check(name != nullptr);
    KesuString* key = kesu_string_alloc_set_str(name);
    bool deleted = false;
    {
        RegistryLock lock(registry);
        auto found = registry->commands.find(key);
        if (found != registry->commands.end()) {
            KesuString* stored = found->first;
            command_release(&found->second);
            registry->commands.erase(found);
            kesu_string_free(stored);
            deleted = true;
        }
    }
    kesu_string_free(key);
    return deleted;
}

bool cli_registry_get_command(CliRegistry* registry, const KesuString* name, CliRegistryCommand* out) {
    kesu_check(registry != nullptr);
    kesu_check(name != nullptr);
    kesu_check(out != nullptr);
    RegistryLock lock(registry);
    // The map's key type is mutable only so that the registry can free its
    // keys; a lookup neither keeps nor changes `name`.
    auto found = registry->commands.find(const_cast<KesuString*>(name));
    if (found == registry->commands.end()) {
        return false;
    }
    *out = found->second;
    return true;
}

void cli_registry_lock(CliRegistry* registry) {
    kesu_check(registry != nullptr);
    kesu_check(kesu_mutex_acquire(registry->mutex, KesuWaitForever) == KesuStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    kesu_check(registry != nullptr);
    kesu_check(kesu_mutex_release(registry->mutex) == KesuStatusOk);
}

CliCommandDict* cli_registry_get_commands(CliRegistry* registry) {
    kesu_check(registry != nullptr);
    return &registry->commands;
}
