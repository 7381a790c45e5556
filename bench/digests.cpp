// Throughput of the codecs and digests, the cost of encrypting one stored secret and the time
// of one password hash (slow by design; a figure, not a target).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/qxbase64.h"
#include "src/qxcrc32.h"
#include "src/qxmd5.h"
#include "src/qxsecret.h"

namespace {

// A 32-bit xorshift generator that keeps the low byte of each state. The fixed start value gives
// the same bytes on every call; it must not be zero, as a zero state would stay zero.
std::vector<char> MakeData(size_t size)
{
    std::vector<char> data(size);
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

void BM_Base64Encode(benchmark::State& state)
{
    std::vector<char> in = MakeData(static_cast<size_t>(state.range(0)));
    // Sized for the longest output and allocated once, outside the timed loop.
    std::vector<char> out(Base64EncodeBound(in.size()));
    for (auto _ : state) {
        // The state carries leftover bytes between blocks, so each iteration needs a fresh one.
        // The end call then writes the rest behind the n characters already stored.
        Base64EncodeState st;
        Base64InitEncodeState(&st);
        int n = Base64EncodeBlock(in.data(), static_cast<int>(in.size()), out.data(), &st);
        n += Base64EncodeEnd(out.data() + n, &st);
        benchmark::DoNotOptimize(n);
        // Together with DoNotOptimize this keeps the compiler from dropping writes to a buffer
        // that nothing reads.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(4096)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state)
{
    // Four characters carry three bytes, so the argument is about the length of the text: 4096
    // gives 3072 raw bytes, which encode to 4096 characters before any the encoder adds.
    std::vector<char> raw = MakeData(static_cast<size_t>(state.range(0)) * 3 / 4);
    std::vector<char> text(Base64EncodeBound(raw.size()));
    Base64EncodeState es;
    Base64InitEncodeState(&es);
    int len = Base64EncodeBlock(raw.data(), static_cast<int>(raw.size()), text.data(), &es);
    len += Base64EncodeEnd(text.data() + len, &es);
    // The text's length is enough, since decoded data is shorter than its Base64 form.
    std::vector<char> out(static_cast<size_t>(len));
    for (auto _ : state) {
        Base64DecodeState ds;
        Base64InitDecodeState(&ds);
        int n = Base64DecodeBlock(text.data(), len, out.data(), &ds);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    // Counts characters of text, while the encoder's rate counts raw bytes; the two figures are
    // not directly comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_Base64Decode)->Arg(4096)->Arg(1 << 20);

void BM_Crc32(benchmark::State& state)
{
    std::vector<char> in = MakeData(static_cast<size_t>(state.range(0)));
    // One object serves all iterations here, so its construction is not timed; the next benchmark
    // includes it.
    qxCrc32 crc;
    for (auto _ : state)
        benchmark::DoNotOptimize(crc.Compute(in.data(), in.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(4096)->Arg(1 << 20);

// A new qxCrc32 per query text, as the fingerprint code makes them.
void BM_Crc32NewInstance(benchmark::State& state)
{
    std::vector<char> in = MakeData(200);
    for (auto _ : state) {
        qxCrc32 crc;
        benchmark::DoNotOptimize(crc.Compute(in.data(), in.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_Crc32NewInstance);

void BM_MD5(benchmark::State& state)
{
    std::vector<char> in = MakeData(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Set up again for each digest, because MD5Final ends the computation.
        qxMD5Context ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, in.data(), in.size());
        unsigned char digest[16];
        MD5Final(digest, &ctx);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MD5)->Arg(4096);

// The key is loaded once, as at start, from a key file in a scratch configuration directory.
class SecretKey {
public:
    SecretKey()
    {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/qvbench-XXXXXX";
        m_dir = mkdtemp(tmpl);
        qxSecretStore::LoadOrCreateKey(m_dir.c_str());
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~SecretKey()
    {
        qxSecretStore::UnloadKey();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

private:
    std::string m_dir;
};

void BM_EncryptValue32(benchmark::State& state)
{
    // The library may call this function several times while it looks for an iteration count; the
    // static object loads the key on the first call only and keeps it until exit.
    static SecretKey key;
    qxString plain;
    std::vector<char> bytes = MakeData(32);
    // The length is passed because the random bytes may include a zero.
    plain.SetAs(bytes.data(), 32);
    qxString out;
    for (auto _ : state) {
        EncryptValue(plain, out);
        benchmark::DoNotOptimize(out.GetText());
    }
}
BENCHMARK(BM_EncryptValue32);

void BM_DecryptValue32(benchmark::State& state)
{
    static SecretKey key;
    qxString plain;
    std::vector<char> bytes = MakeData(32);
    plain.SetAs(bytes.data(), 32);
    qxString stored, out;
    // Done once before the loop, so only decryption is timed.
    EncryptValue(plain, stored);
    for (auto _ : state) {
        DecryptValue(stored, out);
        benchmark::DoNotOptimize(out.GetText());
    }
}
BENCHMARK(BM_DecryptValue32);

void BM_HashPassword(benchmark::State& state)
{
    qxString out;
    for (auto _ : state) {
        HashPassword("correct horse battery staple", out);
        benchmark::DoNotOptimize(out.GetText());
    }
}
// The count is fixed at three, so the library does not repeat the slow hash to reach its usual
// minimum time.
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
