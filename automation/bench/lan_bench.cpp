// Sealed LAN packets per second: writing and reading 64 B, 512 B and 4 KiB texts (4063 bytes,
// the largest that fits one packet) with the key derived from the stored token for every packet,
// with ready cipher contexts as the legacy port keeps them, and the baseline of bare AES-CBC plus
// MD5 over the same bytes, all in the same run. Opens no socket.
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <mbedtls/md5.h>

#include "kv_database.h"
#include "lan/codec.h"
#include "lan/packet.h"

namespace {

const uint8_t TOKEN[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint64_t DID = 123456789;

// Temporary folder and key store holding the one token that the per-packet benchmarks look up by
// DID; it is removed again when the process exits normally.
struct Store {
    Store()
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/lan-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        db = std::make_unique<KeyValueDatabase>(dir + "/db.unqlite");
        // The length 16 is explicit because TOKEN begins with a zero byte: built as a C string,
        // the value would be empty.
        db->update("token-" + std::to_string(DID), std::string(reinterpret_cast<const char *>(TOKEN), 16));
    }
    ~Store()
    {
        // The database is closed before its file is unlinked, and the file goes before rmdir,
        // which refuses a folder that is not empty.
        db.reset();
        unlink((dir + "/db.unqlite").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    std::unique_ptr<KeyValueDatabase> db;
};

// Built on first use and shared by the per-packet benchmarks. Being static it outlives their
// codecs, which hold a bare pointer to its database.
Store &store()
{
    static Store s;
    return s;
}

std::string text_of(size_t n)
{
    // The opening is 13 characters and the closing 2, so n must be at least 15 for valid JSON. For
    // n = 64 the resize to 62 adds 49 x's, and the closing two make 64.
    std::string t = "{\"id\":1,\"v\":\"";
    t.resize(n - 2, 'x');
    return t + "\"}";
}

void BM_PerPacketWrite(benchmark::State &state)
{
    Logger log("bench");
    lan::PacketCodec codec(log, store().db.get());
    std::string text = text_of(size_t(state.range(0)));
    lan::wlan_device d;
    d.did = DID;
    uint8_t out[lan::PACKET_MAX];
    unsigned n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(codec.write(d, text.data(), unsigned(text.size()), out, &n));
    // One item is one packet, so the items rate in the report reads as packets per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_PerPacketRead(benchmark::State &state)
{
    Logger log("bench");
    lan::PacketCodec codec(log, store().db.get());
    std::string text = text_of(size_t(state.range(0)));
    lan::wlan_device d;
    d.did = DID;
    uint8_t packet[lan::PACKET_MAX], work[lan::PACKET_MAX];
    unsigned n = 0;
    // Sealed once before the timed loop, so the loop measures reading alone.
    codec.write(d, text.data(), unsigned(text.size()), packet, &n);
    sockaddr_in from = {};
    for (auto _ : state) {
        memcpy(work, packet, n);
        json m;
        benchmark::DoNotOptimize(codec.read(work, n, from, m));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CachedSeal(benchmark::State &state)
{
    // Key derivation and cipher set-up stay outside the loop; this is the cost that the per-packet
    // variants pay and this one leaves out.
    lan::TokenKeys k = lan::derive_keys(TOKEN);
    lan::CbcCipher cipher;
    cipher.setKey(k.key);
    std::string text = text_of(size_t(state.range(0)));
    uint8_t out[lan::PACKET_MAX];
    for (auto _ : state)
        benchmark::DoNotOptimize(lan::seal(cipher, k.iv, TOKEN, DID, 1000, text.data(), text.size(), out, sizeof out, nullptr));
    state.SetItemsProcessed(state.iterations());
}

void BM_CachedOpen(benchmark::State &state)
{
    lan::TokenKeys k = lan::derive_keys(TOKEN);
    lan::CbcCipher cipher;
    cipher.setKey(k.key);
    std::string text = text_of(size_t(state.range(0)));
    uint8_t packet[lan::PACKET_MAX], work[lan::PACKET_MAX];
    size_t n = lan::seal(cipher, k.iv, TOKEN, DID, 1000, text.data(), text.size(), packet, sizeof packet, nullptr);
    for (auto _ : state) {
        // Deciphering overwrites work in place, so each pass needs the sealed bytes again; the
        // copy is part of the measured time.
        memcpy(work, packet, n);
        lan::Header h;
        lan::check_frame(work, n, h);
        // The checksum is taken while the payload is still enciphered, so it has to come before
        // decipher_payload.
        bool ok = lan::checksum_matches(work, n, TOKEN);
        lan::decipher_payload(cipher, k.iv, work, n);
        size_t len = 0;
        lan::check_padding(work, n, len);
        // The text starts after the 32-byte header, and len from check_padding leaves the padding
        // out of the parse.
        json m = json::parse(work + 32, work + 32 + len);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
}

// Baseline: AES-128-CBC over the padded length and MD5 over the packet, nothing else.
void BM_BareAesMd5(benchmark::State &state)
{
    // Padding adds 1 to 16 bytes, a whole block when the text already ends on one: 64 becomes 80,
    // 4063 becomes 4064.
    size_t padded = size_t(state.range(0)) + (16 - size_t(state.range(0)) % 16);
    std::vector<uint8_t> buf(32 + padded, 'x');
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, TOKEN, 128);
    uint8_t digest[16];
    for (auto _ : state) {
        // mbedtls_aes_crypt_cbc advances the IV it is given, so each pass starts with a fresh one.
        uint8_t iv[16] = {};
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, padded, iv, buf.data() + 32, buf.data() + 32);
        mbedtls_md5_ret(buf.data(), buf.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    mbedtls_aes_free(&aes);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Text lengths in bytes; 4063 pads to 4064 and with the 32-byte header makes 4096.
BENCHMARK(BM_BareAesMd5)->Arg(64)->Arg(512)->Arg(4063);
BENCHMARK(BM_CachedSeal)->Arg(64)->Arg(512)->Arg(4063);
BENCHMARK(BM_CachedOpen)->Arg(64)->Arg(512)->Arg(4063);
BENCHMARK(BM_PerPacketWrite)->Arg(64)->Arg(512)->Arg(4063);
BENCHMARK(BM_PerPacketRead)->Arg(64)->Arg(512)->Arg(4063);

BENCHMARK_MAIN();
