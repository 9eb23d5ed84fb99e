// The `crypto` shell command.
//
// Lines the command prints as one text ending in "\r" go out with puts, so
// they end "\r\n" on the terminal; formatted lines carry their "\r\n"
// themselves.
#include "applications/system/crypto_command/crypto_command.h"

#include "lib/cli/cli.h"
#include "lib/cli/cli_args.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/string.h"
#include "lib/toolbox_wren/strint.h"
#include "targets/wren/kesu_hal/crypto_storage.h"

namespace {

constexpr const char* kPartitionUsage = "<partition> 0-partition_main, 1-partition_user\r\n";
constexpr const char* kReadUsage = "<partition> <type> <id: in HEX> Read key from NWP flash.\r\n";
constexpr const char* kWriteUsage = "<partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in byte>\r\n";
constexpr const char* kSizeUsage = "<size> of range\r\n";
constexpr const char* kGenUsage = "<partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\n";
constexpr const char* kGenCsrUsage =
    "<partition> <id: in HEX> <flags: in HEX> <subject_name> Generate CSR from NWP flash.\r\n";
constexpr const char* kListUsage = "<partition> List keys from NWP flash.\r\n";
constexpr const char* kDefaultSubject = "CN=Default Subject, O=Default Org, C=Default Country";
// Each flash read in the dump takes this many bytes and prints them as 32 lines of kBytesPerLine
// bytes, since 1024 / 32 = 32.
constexpr uint32_t kDumpBlock = 1024;
constexpr size_t kBytesPerLine = 32;

// Indexed by the key's numeric type: entry 3 is "KesuHalCryptoKeyTypeHmacSha1".
// crypto_command_show_type guards the index, so any type of 16 or more gets a fallback text
// instead.
const char* const kTypeNames[] = {
    "KesuHalCryptoKeyTypeAes128",         "KesuHalCryptoKeyTypeAes192",
    "KesuHalCryptoKeyTypeAes256",         "KesuHalCryptoKeyTypeHmacSha1",
    "KesuHalCryptoKeyTypeHmacSha256",     "KesuHalCryptoKeyTypeHmacSha384",
    "KesuHalCryptoKeyTypeHmacSha512",     "KesuHalCryptoKeyTypeEcdsaPriv224",
    "KesuHalCryptoKeyTypeEcdsaPriv256",   "KesuHalCryptoKeyTypeEcdsaPub224",
    "KesuHalCryptoKeyTypeEcdsaPub256",    "KesuHalCryptoKeyTypeCsrDerEcdsa256",
    "KesuHalCryptoKeyTypeCrtDerEcdsa256", "KesuHalCryptoKeyTypeMatterAttestation",
    "KesuHalCryptoKeyTypeMatterSetup",    "KesuHalCryptoKeyTypeMatterDeviceInfo",
};

// The sizes `crypto gen` makes, by type (0 for the types it cannot make).
constexpr uint16_t kGenSizes[] = {16, 24, 32, 20, 32, 48, 64, 28, 32};

// Writes through a volatile pointer so the zeroing is not optimised away just before free. It
// wipes buffers that held key or random bytes: the dump block and the generator's random buffer.
void clear(void* data, size_t size) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

// For example, type 8 gives "KesuHalCryptoKeyTypeEcdsaPriv256", and type 16 or above gives
// "Unknown type".
const char* crypto_command_show_type(uint32_t type) {
    return type < sizeof kTypeNames / sizeof kTypeNames[0] ? kTypeNames[type] : "Unknown type";
}

// Printed only for a missing or unknown sub-command word; the caller adds the "RET: 1" line after
// it.
void crypto_command_print_usage() {
    puts("Usage:\r");
    puts("crypto <cmd> <args>\r");
    puts("Cmd list:\r");
    puts("\tcrypto wipe <partition> Clear crypto storage.\r");
    puts("\tcrypto dump Dump crypto storage.\r");
    puts("\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r");
    puts(
        "\tcrypto write <partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in Byte> Write key to NWP "
        "flash\r");
    puts("\tcrypto gen <partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash\r");
    puts("\tcrypto gen_csr <partition> <id: in HEX> <flags: in HEX> <subject_name> Generate CSR from NWP flash\r");
    puts("\tcrypto list <partition> List keys from NWP flash\r");
    puts("\t\t<partition> 0-partition_main, 1-partition_user.\r");
}

// Prints the result line that ends most sub-commands. Success prints, for example, "Key 0:8:1A
// read SUCCESS" and then "RET: 0". A failure prints the same prefix without a line end, then the
// reason, then "RET: 1".
void crypto_command_show_status(const KesuHalCryptoKey* key, const char* operation, KesuHalCryptoStatus status) {
    if (status == KesuHalCryptoStatusOk) {
        printf("Key %d:%d:%lX %s SUCCESS\r\nRET: 0\r\n", key->partition, static_cast<int>(key->header.type),
               static_cast<unsigned long>(key->header.id), operation);
        return;
    }
    printf("Key %d:%d:%lX %s ERROR: ", key->partition, static_cast<int>(key->header.type),
           static_cast<unsigned long>(key->header.id), operation);
    // The reason finishes the line opened by the printf above, because that prefix carries no
    // "\r\n". Any status not listed here reads "Unknown error".
    switch (status) {
        case KesuHalCryptoStatusFail:
            puts("Fail\r");
            break;
        case KesuHalCryptoStatusFailWrite:
            puts("Write error\r");
            break;
        case KesuHalCryptoStatusStorageFull:
            puts("Storage full\r");
            break;
        case KesuHalCryptoStatusDuplicate:
            puts("Duplicate key\r");
            break;
        case KesuHalCryptoStatusNotFound:
            puts("Key not found\r");
            break;
        case KesuHalCryptoStatusErrorCrc:
            puts("CRC error\r");
            break;
        default:
            puts("Unknown error\r");
            break;
    }
    puts("RET: 1\r");
}

// Bytes as lines of 32: "<offset>: " then "xx " each; the last line ends
// with the closing "\r".
void print_bytes(uint32_t first_offset, const uint8_t* data, size_t size) {
    // Example with first_offset 0 and size 40: "00000000: " and 32 bytes, then "\r", then
    // "00000020: " and the last 8 bytes, then the closing "\r". Size 0 prints only the closing
    // line.
    for (size_t i = 0; i < size; ++i) {
        if (i % kBytesPerLine == 0) {
            if (i > 0) {
                puts("\r");
            }
            printf("%08lx: ", static_cast<unsigned long>(first_offset + i));
        }
        printf("%02x ", data[i]);
    }
    puts("\r");
}

// The arguments of one sub-command, read word by word; the first failure
// prints the usage with the sub-command's arguments as given.
class Arguments {
public:
    // given_ copies the arguments before any word is consumed from args_. That way a usage message
    // can show them as typed, even after some words were read.
    Arguments(const char* command, KesuString* args)
        : command_(command), args_(args), given_(kesu_string_alloc_set(args)) {}
    ~Arguments() {
        kesu_string_free(given_);
    }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    // The partition must lie in [KesuHalCryptoPartitionMain, KesuHalCryptoPartitionMax). A word
    // that is not a number prints the sub-command's usage; a number out of range prints the
    // partition usage instead.
    bool partition(uint8_t* out) {
        int value = 0;
        if (!args_read_int_and_trim(args_, &value)) {
            return usage(main_usage_);
        }
        if (value < KesuHalCryptoPartitionMain || value >= KesuHalCryptoPartitionMax) {
            return usage(kPartitionUsage);
        }
        *out = static_cast<uint8_t>(value);
        return true;
    }
    bool decimal(int* out) {
        // The `||` calls usage only when reading fails, and usage returns false, so the caller
        // gets false after the message.
        return args_read_int_and_trim(args_, out) || usage(main_usage_);
    }
    // A word of hexadecimal digits only (an optional 0x), 32 bits.
    bool hex(uint32_t* out) {
        // Each hex word gets its own string, freed on every path before the result is used.
        KesuString* word = kesu_string_alloc();
        const bool read = args_read_string_and_trim(args_, word);
        char* end = nullptr;
        uint32_t value = 0;
        // Rejects a leading '-' or '+' and any trailing text: "1F" gives 31, while "-1" and "1Fz"
        // fail. The sign check reads the word's first character, so it happens after the parse.
        const bool ok = read && strint_to_uint32(kesu_string_get_cstr(word), &end, &value, 16) == StrintParseNoError &&
                        *end == '\0' && kesu_string_get_char(word, 0) != '-' && kesu_string_get_char(word, 0) != '+';
        kesu_string_free(word);
        if (!ok) {
            return usage(main_usage_);
        }
        *out = value;
        return true;
    }
    bool bytes(uint8_t* out, size_t count) {
        // Reads exactly count byte values into out. The caller bounds count by the key's data size
        // first.
        return args_read_hex_bytes(args_, out, count) || usage(main_usage_);
    }
    void set_main_usage(const char* usage_text) {
        main_usage_ = usage_text;
    }
    // Always returns false, so a check can end with `return usage(...)` and its caller stops.
    bool usage(const char* usage_text) {
        cli_print_usage(command_, usage_text, kesu_string_get_cstr(given_));
        puts("RET: 1\r");
        return false;
    }

private:
    const char* command_;
    KesuString* args_;
    KesuString* given_;
    // Stays empty until set_main_usage; every sub-command here sets it before reading any word.
    const char* main_usage_ = "";
};

void crypto_command_wipe(KesuString* args) {
    Arguments arguments("crypto wipe", args);
    arguments.set_main_usage(kPartitionUsage);
    uint8_t partition = 0;
    if (!arguments.partition(&partition)) {
        return;
    }
    // Any partition other than Main is named "partition_user" in the messages.
    const char* name = partition == KesuHalCryptoPartitionMain ? "partition_main" : "partition_user";
    const auto part = static_cast<KesuHalCryptoPartition>(partition);
    const uint32_t start = kesu_hal_crypto_storage_partition_start(part);
    // Erases from the partition's start: 0x4000 (16384) bytes for the main partition, 4096 for the
    // other.
    const uint32_t size = part == KesuHalCryptoPartitionMain ? 0x4000 : 4096;
    const uint32_t status = kesu_hal_crypto_storage_flash_erase(start, size);
    if (status != 0) {
        printf("Error: Failed to wipe NWP flash %s: 0x%08lx\r\n", name, static_cast<unsigned long>(status));
        puts("RET: 1\r");
        return;
    }
    printf("Wipe NWP flash %s\r\n", name);
    puts("RET: 0\r");
}

void crypto_command_dump() {
    auto* block = static_cast<uint8_t*>(malloc(kDumpBlock));
    bool ok = true;
    // A failed read prints its own "RET: 1" and stops the loop, so `ok` keeps the final "RET: 0"
    // from being printed too.
    for (uint32_t offset = 0; offset < kKesuHalCryptoAreaSize && ok; offset += kDumpBlock) {
        printf("Read data from NWP flash address:: 0x%08lx\r\n", static_cast<unsigned long>(offset));
        const uint32_t status = kesu_hal_crypto_storage_flash_read(offset, block, kDumpBlock);
        if (status != 0) {
            printf("Error: Failed to read from NWP flash:: 0x%08lx\r\n", static_cast<unsigned long>(status));
            puts("RET: 1\r");
            ok = false;
            break;
        }
        // Line labels are absolute offsets in the key area. The second block's first line reads
        // "00000400: ".
        for (uint32_t line = 0; line < kDumpBlock; line += kBytesPerLine) {
            printf("%08lx: ", static_cast<unsigned long>(offset + line));
            for (uint32_t i = 0; i < kBytesPerLine; ++i) {
                printf("%02x ", block[line + i]);
            }
            puts("\r");
        }
    }
    // The block is zeroed even after a failed read, since earlier blocks left key bytes in it.
    clear(block, kDumpBlock);
    free(block);
    if (ok) {
        puts("RET: 0\r");
    }
}

void crypto_command_read(KesuString* args) {
    Arguments arguments("crypto read", args);
    arguments.set_main_usage(kReadUsage);
    uint8_t partition = 0;
    int type = 0;
    uint32_t id = 0;
    if (!arguments.partition(&partition) || !arguments.decimal(&type) || !arguments.hex(&id)) {
        return;
    }
    // The key is freed at the end of every path after this allocation.
    KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(static_cast<KesuHalCryptoPartition>(partition));
    const KesuHalCryptoStatus status = kesu_hal_crypto_storage_read(key, static_cast<uint32_t>(type), id);
    if (status == KesuHalCryptoStatusOk) {
        printf("partition: %d\r\n", key->partition);
        printf("magic_number: 0x%08lx\r\n", static_cast<unsigned long>(key->header.magic_number));
        printf("key_reserved: 0x%04X\r\n", key->header.reserved);
        printf("key_size: %d\r\n", key->header.size);
        printf("key_type: %ld\r\n", static_cast<long>(key->header.type));
        printf("key_type_name: %s\r\n", crypto_command_show_type(key->header.type));
        printf("key_flags: 0x%08lX\r\n", static_cast<unsigned long>(key->header.flags));
        printf("key_id: 0x%08lX\r\n", static_cast<unsigned long>(key->header.id));
        printf("key_reserved1: 0x%08lX\r\n", static_cast<unsigned long>(key->header.reserved1));
        printf("key_crc32: 0x%08lX\r\n", static_cast<unsigned long>(key->header.crc32));
        puts("key_data:\r");
        // Prints header.size bytes of data, labelled from offset 0 rather than from the key's
        // place in flash.
        print_bytes(0, key->data, key->header.size);
    } else {
        // The result line names the key asked for.
        key->header.type = static_cast<uint32_t>(type);
        key->header.id = id;
    }
    crypto_command_show_status(key, "read", status);
    kesu_hal_crypto_storage_free(key);
}

void crypto_command_write(KesuString* args) {
    Arguments arguments("crypto write", args);
    arguments.set_main_usage(kWriteUsage);
    uint8_t partition = 0;
    int type = 0;
    uint32_t id = 0;
    uint32_t flags = 0;
    int size = 0;
    if (!arguments.partition(&partition) || !arguments.decimal(&type) || !arguments.hex(&id) ||
        !arguments.hex(&flags) || !arguments.decimal(&size)) {
        return;
    }
    // Bounds size so bytes() cannot write past key->data. A size of 0 is accepted and writes a key
    // with no data.
    if (size < 0 || size > kKesuHalCryptoKeyDataSize) {
        arguments.usage(kSizeUsage);
        return;
    }
    KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(static_cast<KesuHalCryptoPartition>(partition));
    // If the data bytes cannot be read, the usage is printed and nothing is written; the key is
    // still freed.
    if (arguments.bytes(key->data, static_cast<size_t>(size))) {
        key->header.type = static_cast<uint32_t>(type);
        key->header.id = id;
        key->header.flags = flags;
        key->header.size = static_cast<uint16_t>(size);
        crypto_command_show_status(key, "write", kesu_hal_crypto_storage_write(key));
    }
    kesu_hal_crypto_storage_free(key);
}

// Fills the key's data with `size` random bytes; false after the error.
bool fill_random(KesuHalCryptoKey* key, uint16_t size) {
    // The random bytes go through a separate buffer and reach the key only on success. The buffer
    // is zeroed before it is freed either way.
    auto* random = static_cast<uint8_t*>(malloc(size));
    const KesuHalCryptoStatus status = kesu_hal_crypto_storage_gen_random_buf(random, size);
    if (status == KesuHalCryptoStatusOk) {
        memcpy(key->data, random, size);
        key->header.size = size;
    }
    clear(random, size);
    free(random);
    if (status != KesuHalCryptoStatusOk) {
        printf("Error: Failed to generate random buffer:: %d\r\n", static_cast<int>(status));
        puts("RET: 1\r");
        return false;
    }
    return true;
}

// The public key of the private key in `key`; false after the error and the
// result line.
bool store_public_key(KesuHalCryptoKey* key) {
    // Derives the public key from the private bytes already in `key`. On failure the result line
    // is printed with the error status.
    const KesuHalCryptoStatus status = kesu_hal_crypto_storage_gen_asymmetric_pub_key(key);
    if (status != KesuHalCryptoStatusOk) {
        puts("Error: Failed to generate public key\r");
        crypto_command_show_status(key, "write", status);
        return false;
    }
    puts("Generated public key successfully\r");
    return true;
}

void store_private_key(KesuHalCryptoKey* key) {
    // Prints a one-line outcome and then the result line with the status.
    const KesuHalCryptoStatus status = kesu_hal_crypto_storage_write(key);
    puts(status == KesuHalCryptoStatusOk ? "Generated private key successfully\r"
                                         : "Error: Failed to generate private key\r");
    crypto_command_show_status(key, "write", status);
}

void crypto_command_gen(KesuString* args) {
    Arguments arguments("crypto gen", args);
    arguments.set_main_usage(kGenUsage);
    uint8_t partition = 0;
    int type = 0;
    uint32_t id = 0;
    uint32_t flags = 0;
    if (!arguments.partition(&partition) || !arguments.decimal(&type) || !arguments.hex(&id) ||
        !arguments.hex(&flags)) {
        return;
    }
    // The type must index kGenSizes, so 0 to 8. Type 9, for example, is refused before any key is
    // allocated.
    if (type < 0 || static_cast<size_t>(type) >= sizeof kGenSizes / sizeof kGenSizes[0]) {
        printf("Error: Unsupported key type: %ld\r\n", static_cast<long>(type));
        puts("RET: 1\r");
        return;
    }
    KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(static_cast<KesuHalCryptoPartition>(partition));
    key->header.type = static_cast<uint32_t>(type);
    key->header.id = id;
    key->header.flags = flags;
    // The size comes from the table: type 2 gets 32 random bytes, and type 7 gets 28.
    if (fill_random(key, kGenSizes[type])) {
        const bool asymmetric = type == KesuHalCryptoKeyTypeEcdsaPriv224 || type == KesuHalCryptoKeyTypeEcdsaPriv256;
        // For the two ECDSA private types the public key is made first. If that fails the private
        // key is never written, and store_public_key has already printed the result line.
        if (!asymmetric || store_public_key(key)) {
            store_private_key(key);
        }
    }
    kesu_hal_crypto_storage_free(key);
}

void crypto_command_gen_csr(KesuString* args) {
    Arguments arguments("crypto gen_csr", args);
    arguments.set_main_usage(kGenCsrUsage);
    uint8_t partition = 0;
    uint32_t id = 0;
    uint32_t flags = 0;
    if (!arguments.partition(&partition) || !arguments.hex(&id) || !arguments.hex(&flags)) {
        return;
    }
    // The subject is the rest of the line, spaces included.
    const char* subject = kesu_string_get_cstr(args);
    if (kesu_string_empty(args)) {
        puts("Warning: Subject name is required for CSR generation\r");
        subject = kDefaultSubject;
        printf("Using default subject name: %s\r\n", subject);
    }
    KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(static_cast<KesuHalCryptoPartition>(partition));
    // A CSR key is always an EcdsaPriv256 key made from 32 random bytes, whatever type the user
    // might expect.
    key->header.type = KesuHalCryptoKeyTypeEcdsaPriv256;
    key->header.id = id;
    key->header.flags = flags;
    if (fill_random(key, 32) && store_public_key(key)) {
        // The CSR is made from the key after its public key was derived. The private key is
        // written only if both steps succeed.
        const KesuHalCryptoStatus status = kesu_hal_crypto_storage_gen_csr_der_ecdsa256(key, subject);
        if (status != KesuHalCryptoStatusOk) {
            puts("Error: Failed to generate CSR\r");
            crypto_command_show_status(key, "write", status);
        } else {
            puts("Generated CSR successfully\r");
            // The private key rests in flash wrapped only.
            key->header.flags |= KesuHalCryptoKeyFlagWrap;
            store_private_key(key);
        }
    }
    kesu_hal_crypto_storage_free(key);
}

void crypto_command_list(KesuString* args) {
    Arguments arguments("crypto list", args);
    arguments.set_main_usage(kListUsage);
    uint8_t partition = 0;
    if (!arguments.partition(&partition)) {
        return;
    }
    puts("\t<part>\t<type>\t<id>\r");
    KesuHalCryptoKey* key = kesu_hal_crypto_storage_alloc(static_cast<KesuHalCryptoPartition>(partition));
    KesuHalCryptoStatus status = KesuHalCryptoStatusOk;
    // The same key object is reused for every step, so after the loop it holds the last key
    // returned.
    while ((status = kesu_hal_crypto_storage_get_next_key(key)) == KesuHalCryptoStatusOk) {
        printf("key:\t%d\t%d\t0x%08lX\r\n", key->partition, static_cast<int>(key->header.type),
               static_cast<unsigned long>(key->header.id));
    }
    // NotFound and StorageFull both end the list with "RET: 0". Any other status is printed as a
    // read failure with the last key's fields.
    if (status == KesuHalCryptoStatusNotFound || status == KesuHalCryptoStatusStorageFull) {
        puts("RET: 0\r");
    } else {
        crypto_command_show_status(key, "read", status);
    }
    kesu_hal_crypto_storage_free(key);
}

}  // namespace

void crypto_command(PipeSide* /*pipe*/, KesuString* args, void* /*context*/) {
    // Every sub-command reads its words from args, so a null pointer stops here.
    kesu_check(args != nullptr);
    // The NWP must be running for every sub-command.
    kesu_record_open("wifi");
    KesuString* command = kesu_string_alloc();
    // The first word picks the sub-command and is removed from args, so each handler reads only
    // its own arguments.
    args_read_string_and_trim(args, command);
    if (kesu_string_cmp_str(command, "wipe") == 0) {
        crypto_command_wipe(args);
    } else if (kesu_string_cmp_str(command, "dump") == 0) {
        crypto_command_dump();
    } else if (kesu_string_cmp_str(command, "read") == 0) {
        crypto_command_read(args);
    } else if (kesu_string_cmp_str(command, "write") == 0) {
        crypto_command_write(args);
    } else if (kesu_string_cmp_str(command, "gen") == 0) {
        crypto_command_gen(args);
    } else if (kesu_string_cmp_str(command, "gen_csr") == 0) {
        crypto_command_gen_csr(args);
    } else if (kesu_string_cmp_str(command, "list") == 0) {
        crypto_command_list(args);
    } else {
        // Reached for a missing word too: reading fails and leaves `command` empty, which matches
        // no name.
        crypto_command_print_usage();
        puts("RET: 1\r");
    }
    kesu_string_free(command);
    // Pairs with the record open above and runs after every sub-command, successful or not.
    kesu_record_close("wifi");
}
