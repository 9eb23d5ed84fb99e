// A scripted sequence of store operations with its model: writes of every
// size, overwrites, deletes, counters and an erase-all, enough to repack the
// area several times over. For the power-cut and damage tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

#include "lib/nvm3/nvm3.h"

namespace wren::test {

// Model of one key: for a counter only count is set, for data only data; the defaulted == compares
// every field, so a model and a read-back store must fill them alike to compare equal.
struct StoredValue {
    bool counter = false;
    uint32_t count = 0;
    std::vector<uint8_t> data;
    bool operator==(const StoredValue&) const = default;
};
using StoreState = std::map<uint32_t, StoredValue>;

// GoogleTest's printing of a value: a counter's count, data's size.
inline void PrintTo(const StoredValue& value, std::ostream* out) {
    if (value.counter) {
        *out << "counter " << value.count;
    } else {
        *out << value.data.size() << " bytes";
    }
}

// Write uses key, length and seed; WriteCounter stores seed itself as the counter's value;
// Increment and Delete use only key; EraseAll uses none.
struct ScriptOp {
    enum class Kind : uint8_t { Write, Delete, Increment, WriteCounter, EraseAll };
    Kind kind;
    uint32_t key = 0;
    uint32_t length = 0;
    uint32_t seed = 0;
};

// The same seed and length always give the same bytes, and a shorter length gives a prefix of a
// longer one, so an op needs to carry only seed and length.
inline std::vector<uint8_t> script_bytes(uint32_t seed, size_t length) {
    std::vector<uint8_t> bytes(length);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// Keys: the BLE bond, twelve configuration objects, three counters.
inline std::vector<uint32_t> script_keys() {
    // make_script draws writes from the first 13 keys only, so the three counter keys never hold
    // data.
    std::vector<uint32_t> keys{0x10001};
    for (uint32_t i = 0; i < 12; ++i) {
        keys.push_back(0x87200 + i);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        keys.push_back(0x87400 + i);
    }
    return keys;
}

// Deterministic in seed. A reduced model makes every delete name a present key and shrinks writes
// to fit; for length at least 1, exactly one EraseAll sits at index length / 2.
inline std::vector<ScriptOp> make_script(size_t length, uint32_t seed) {
    static constexpr uint32_t kSizes[] = {1, 4, 116, 116, 300, 700, 1000, 2500, 4092};
    std::mt19937 random(seed);
    const auto keys = script_keys();
    std::vector<ScriptOp> ops;
    StoreState model;
    for (size_t i = 0; i < length; ++i) {
        ScriptOp op{ScriptOp::Kind::Write};
        if (i == length / 2) {
            op.kind = ScriptOp::Kind::EraseAll;
            model.clear();
            ops.push_back(op);
            continue;
        }
        const uint32_t choice = random() % 20;
        // 4 in 20 steps touch a counter, one third of those by WriteCounter.
        if (choice < 4) {
            op.kind = random() % 3 == 0 ? ScriptOp::Kind::WriteCounter : ScriptOp::Kind::Increment;
            op.key = 0x87400 + random() % 3;
            op.seed = random() % 1000;
        } else if (choice < 6 && !model.empty()) {
            auto it = model.begin();
            // The emptiness test above keeps this modulo from dividing by zero.
            std::advance(it, random() % model.size());
            op.kind = ScriptOp::Kind::Delete;
            op.key = it->first;
        } else {
            op.key = keys[random() % 13];
            op.length = op.key == 0x10001 ? 116 : kSizes[random() % std::size(kSizes)];
            op.seed = static_cast<uint32_t>(i);
            // Stay within what the store keeps (records are 16 bytes and
            // the data padded to 4).
            size_t live = 0;
            for (const auto& [key, value] : model) {
                // Example: a 300-byte object counts 316, a 1-byte object or a counter 20; the key
                // being written is left out since its record is replaced.
                live += key == op.key ? 0 : 16 + (value.counter ? 4 : (value.data.size() + 3) / 4 * 4);
            }
            // Example: 15000 live bytes plus a 4092-byte write need 19108, so the length becomes
            // 1023, which pads to 1024 and totals 16040.
            while (live + 16 + (op.length + 3) / 4 * 4 > 18000) {
                op.length /= 4;
            }
        }
        // Keep the model's idea of what exists in step (deletes of present keys only).
        if (op.kind == ScriptOp::Kind::Delete) {
            model.erase(op.key);
        } else if (op.kind == ScriptOp::Kind::Write) {
            model[op.key].data = script_bytes(op.seed, op.length);
        } else {
            model[op.key].counter = true;
        }
        ops.push_back(op);
    }
    return ops;
}

// The state after `op` on `state`.
inline StoreState apply_to_model(StoreState state, const ScriptOp& op) {
    switch (op.kind) {
        case ScriptOp::Kind::Write:
            state[op.key] = StoredValue{false, 0, script_bytes(op.seed, op.length)};
            break;
        case ScriptOp::Kind::Delete:
            state.erase(op.key);
            break;
        case ScriptOp::Kind::Increment: {
            const auto it = state.find(op.key);
            // An absent key counts from 0, so the first Increment gives 1; 0xFFFFFFFF wraps to 0.
            const uint32_t before = it == state.end() ? 0 : it->second.count;
            state[op.key] = StoredValue{true, before + 1, {}};
            break;
        }
        case ScriptOp::Kind::WriteCounter:
            state[op.key] = StoredValue{true, op.seed, {}};
            break;
        case ScriptOp::Kind::EraseAll:
            state.clear();
            break;
    }
    return state;
}

// Uses the same bytes as apply_to_model and returns the store's status as it is.
inline Nvm3Status run_op(Nvm3Handle* store, const ScriptOp& op) {
    switch (op.kind) {
        case ScriptOp::Kind::Write: {
            const auto bytes = script_bytes(op.seed, op.length);
            return nvm3_writeData(store, op.key, bytes.data(), bytes.size());
        }
        case ScriptOp::Kind::Delete:
            return nvm3_deleteObject(store, op.key);
        case ScriptOp::Kind::Increment:
            return nvm3_incrementCounter(store, op.key, nullptr);
        case ScriptOp::Kind::WriteCounter:
            return nvm3_writeCounter(store, op.key, op.seed);
        case ScriptOp::Kind::EraseAll:
            return nvm3_eraseAll(store);
    }
    // Reached only for a kind outside the five enumerators.
    return Nvm3StatusParameter;
}

// What the store holds under the script's keys; nothing when a read fails.
inline std::optional<StoreState> read_state(Nvm3Handle* store) {
    // Absent keys are skipped, so the result has a model's shape; any other failure gives nullopt
    // rather than a partial state.
    StoreState state;
    for (uint32_t key : script_keys()) {
        uint32_t type = 0;
        size_t length = 0;
        const Nvm3Status info = nvm3_getObjectInfo(store, key, &type, &length);
        if (info == Nvm3StatusKeyNotFound) {
            continue;
        }
        if (info != Nvm3StatusOk) {
            return std::nullopt;
        }
        StoredValue value;
        if (type == Nvm3ObjectTypeCounter) {
            value.counter = true;
            if (nvm3_readCounter(store, key, &value.count) != Nvm3StatusOk) {
                return std::nullopt;
            }
        } else {
            // Sized from the reported length so the read takes the whole object.
            value.data.resize(length);
            if (nvm3_readData(store, key, value.data.data(), length) != Nvm3StatusOk) {
                return std::nullopt;
            }
        }
        state[key] = std::move(value);
    }
    return state;
}

}  // namespace wren::test
