/*
 * Protects two kinds of secret: values that must be read back, encrypted with AES in counter mode,
 * and login passwords, kept only as salted PBKDF2 hashes. LoadOrCreateKey reads the key file, or
 * makes one, and leaves the prepared key in g_key, which the calls share under g_keyLock. It has
 * to succeed before EncryptValue or DecryptValue can handle a value that is not empty.
 * HashPassword and VerifyPassword need no key, because each stored hash carries its own salt and
 * iteration count. VerifyPassword also accepts plain MD5 hex and tells the caller when a matching
 * hash should be renewed. ScrambleValue and UnscrambleValue are a separate keyless pair.
 */
#include "src/qxsecret.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "src/qxbase64.h"
#include "src/qxlogger.h"
#include "src/qxmd5.h"

const char* const qxSecretStore::kKeyFileName = "Qorval.key";

namespace {

const char kSource[] = "src\\qxsecret";

const unsigned char kKeyFileFormat = 0x01;    // format byte of the key file
const unsigned char kStoredFormVersion = 0x01;  // version byte of a stored value
const size_t kKeyBytes = 16;
const size_t kCounterBytes = 16;
// 17 bytes: the format byte, then the key. ReadKeyFile refuses any other size.
const size_t kKeyFileBytes = 1 + kKeyBytes;
// The version byte and the start counter precede the encrypted bytes, so a 10-byte password is
// stored as 27 bytes.
const size_t kHeaderBytes = 1 + kCounterBytes;

const char kPbkdf2Prefix[] = "$pbkdf2-sha256$i=";
const size_t kSaltBytes = 16;
const size_t kHashBytes = 32;
// Upper bound for a count read from a stored hash. It limits how long one verification can run and
// keeps the digit loop in ParsePbkdf2 far from overflow.
const long kMaxIterations = 10000000;

// The prepared key schedule; the lock also serialises use of the cipher object, whose
// implementations may keep working space in it.
struct KeyState {
    CryptoPP::AES::Encryption aes;
};
std::mutex g_keyLock;
std::unique_ptr<KeyState> g_key;

// Ends the process when no random bytes can be had, so callers need no check and can never go on
// with an unfilled key, counter or salt.
void RandomBytes(unsigned char* out, size_t count)
{
    if (RAND_bytes(out, static_cast<int>(count)) != 1) {
        qxLogError(kSource, __LINE__, -2, nullptr, "RandomBytes: no random bytes available");
        abort();
    }
}

// Reads until size bytes have come or the file ends. A short file is no error here: the result is
// 0 and got tells how much there was. On -1, errno is that of the failed read.
int ReadAll(int fd, unsigned char* buf, size_t size, size_t* got)
{
    *got = 0;
    while (*got < size) {
        ssize_t n = read(fd, buf + *got, size - *got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        *got += static_cast<size_t>(n);
    }
    return 0;
}

int WriteAll(int fd, const unsigned char* buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // A write may take only part of the data, so the loop continues from what was accepted. A
        // result of 0 counts as failure, as otherwise the loop could spin forever.
        ssize_t n = write(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Flushing the directory makes the new name itself survive a crash; flushing the file covers only
// its contents. This is best effort: failures are not reported.
void SyncDirectory(const char* dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Writes a fresh key file next to its final name and links it into place, so the key file is
// either complete or absent. 1 when made, 0 when another process made it first, -1 on error.
int CreateKeyFile(const char* dir, const char* path, qxString& why)
{
    qxString tmp;
    // The temporary name lies in the same directory because a hard link cannot cross file systems.
    // mkostemp replaces the six X in place, so the length of the string stays the same.
    tmp.Sprintf("%s.XXXXXX", path);
    int fd = mkostemp(const_cast<char*>(tmp.GetText()), O_CLOEXEC);  // 0600
    if (fd < 0) {
        why.SetAs(strerror(errno));
        return -1;
    }
    unsigned char content[kKeyFileBytes];
    content[0] = kKeyFileFormat;
    RandomBytes(content + 1, kKeyBytes);
    int rc = 1;
    // The data is flushed before the link is made, so the final name cannot appear first and point
    // to a file whose contents were lost in a crash.
    if (fchmod(fd, 0600) != 0 || WriteAll(fd, content, sizeof content) != 0 || fsync(fd) != 0) {
        why.SetAs(strerror(errno));
        rc = -1;
    }
    OPENSSL_cleanse(content, sizeof content);
    // A close error is recorded only if nothing failed earlier, which keeps the first reason in
    // why.
    if (close(fd) != 0 && rc == 1) {
        why.SetAs(strerror(errno));
        rc = -1;
    }
    // Unlike rename, link refuses to replace an existing file. When two processes start together,
    // one key wins, and the loser gets 0 and reads the winner's file.
    if (rc == 1 && link(tmp.GetText(), path) != 0) {
        if (errno == EEXIST) {
            rc = 0;
        } else {
            why.SetAs(strerror(errno));
            rc = -1;
        }
    }
    // Runs after success as well: the file then lives on under its final name, and only the
    // temporary one goes.
    unlink(tmp.GetText());
    if (rc == 1)
        SyncDirectory(dir);
    return rc;
}

// Reads the key file into key; 1, or 0 with why filled.
int ReadKeyFile(const char* path, unsigned char key[kKeyBytes], qxString& why, int* missing)
{
    *missing = 0;
    // With O_NOFOLLOW a symbolic link at this path fails with an error other than ENOENT. It is
    // thus not reported as missing, and no new key is made for it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *missing = errno == ENOENT;
        why.SetAs(strerror(errno));
        return 0;
    }
    struct stat st;
    // Removes access for group and others if there is any, for example on a file of mode 0644. A
    // failure here does not stop the read.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
        fchmod(fd, 0600);
    // One byte more than a valid file holds, so that a longer file shows up as 18 bytes read
    // instead of passing as 17.
    unsigned char content[kKeyFileBytes + 1];
    size_t got = 0;
    int rc = ReadAll(fd, content, sizeof content, &got);
    // Saved because close may overwrite errno before the message is built.
    int saved = errno;
    close(fd);
    int ok = 0;
    if (rc != 0)
        why.SetAs(strerror(saved));
    else if (got != kKeyFileBytes)
        why.Sprintf("the file holds %u bytes instead of %u", static_cast<unsigned>(got),
                    static_cast<unsigned>(kKeyFileBytes));
    else if (content[0] != kKeyFileFormat)
        why.Sprintf("unknown key file format %u", static_cast<unsigned>(content[0]));
    else {
        memcpy(key, content + 1, kKeyBytes);
        ok = 1;
    }
    // A plain memset of a buffer that is not used again may be removed by the compiler; this call
    // is not.
    OPENSSL_cleanse(content, sizeof content);
    return ok;
}

// Counter-mode transformation of count bytes under the loaded key; false without a key.
bool Transform(const unsigned char* counter, const unsigned char* in, unsigned char* out, size_t count)
{
    // Held to the end of the function, since the mode object below works on the cipher inside
    // g_key and UnloadKey must not destroy it meanwhile.
    std::lock_guard<std::mutex> guard(g_keyLock);
    if (!g_key)
        return false;
    // Counter mode combines the data with a key stream by XOR, so the same call encrypts and
    // decrypts. A new object per call starts the stream at the given counter.
    CryptoPP::CTR_Mode_ExternalCipher::Encryption ctr(g_key->aes, counter, kCounterBytes);
    ctr.ProcessData(out, in, count);
    return true;
}

bool IsBase64Char(char c)
{
    return Base64DecodeValue(c) >= 0;
}

// Splits "$pbkdf2-sha256$i=N$salt$hash"; false when the value is not of that form.
bool ParsePbkdf2(const char* stored, long* iterations, qxString& salt, qxString& hash)
{
    if (!stored || strncmp(stored, kPbkdf2Prefix, sizeof kPbkdf2Prefix - 1) != 0)
        return false;
    const char* p = stored + sizeof kPbkdf2Prefix - 1;
    // The first digit must be 1 to 9, which rules out a count of zero, leading zeros and signs.
    if (*p < '1' || *p > '9')
        return false;
    long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        // Checked after each digit: n is at most 10,000,000 before the next multiplication, so it
        // stays below 100,000,010 and fits even a 32-bit long.
        if (n > kMaxIterations)
            return false;
        ++p;
    }
    if (*p++ != '$')
        return false;
    const char* saltText = p;
    while (IsBase64Char(*p))
        ++p;
    size_t saltLen = static_cast<size_t>(p - saltText);
    if (*p++ != '$')
        return false;
    const char* hashText = p;
    while (IsBase64Char(*p))
        ++p;
    size_t hashLen = static_cast<size_t>(p - hashText);
    // Text after the hash is refused. So is a length that leaves one character over after groups
    // of four, because a single Base64 character holds 6 bits and cannot form a byte. A 16-byte
    // salt takes 22 characters without padding, which leaves 2 over.
    if (*p != 0 || saltLen % 4 == 1 || hashLen % 4 == 1)
        return false;
    salt.Clear();
    hash.Clear();
    Base64DecodeText(saltText, saltLen, salt);
    Base64DecodeText(hashText, hashLen, hash);
    // The limit of 64 bytes for the hash matches the buffer computed in VerifyPassword; raise both
    // together.
    if (salt.GetLength() < 1 || salt.GetLength() > 64 || hash.GetLength() < 16 || hash.GetLength() > 64)
        return false;
    *iterations = n;
    return true;
}

}  // namespace

void qxSecretStore::GetKeyFilePath(const char* configDir, qxString& out)
{
    out.SetAs(configDir ? configDir : "");
    // The slash is added only where it is lacking, so "/a/b" and "/a/b/" give the same path. A
    // null or empty directory gives the bare file name.
    if (out.GetLength() > 0 && out.GetText()[out.GetLength() - 1] != '/')
        out.Add("/");
    out.Add(kKeyFileName);
}

int qxSecretStore::LoadOrCreateKey(const char* configDir)
{
    if (!configDir || !*configDir) {
        qxLogError(kSource, __LINE__, -1, nullptr, "LoadOrCreateKey: No configuration directory given");
        return 0;
    }
    qxString path;
    GetKeyFilePath(configDir, path);
    unsigned char key[kKeyBytes];
    qxString why;
    int missing = 0;
    int ok = ReadKeyFile(path.GetText(), key, why, &missing);
    // A new key is made only when the file is absent. A damaged or unreadable file is left alone
    // and reported, because replacing it would make the values stored under the old key unreadable
    // for good.
    if (!ok && missing) {
        int made = CreateKeyFile(configDir, path.GetText(), why);
        if (made < 0) {
            qxLogError(kSource, __LINE__, -1, nullptr,
                       "LoadOrCreateKey: Unable to create secret key file %s (%s); stored passwords "
                       "cannot be encrypted or decrypted without it",
                       path.GetText(), why.GetText());
            return 0;
        }
        // Reads the file back even after making it: if another process was faster, this picks up
        // that process's key, and both end up with the same one.
        ok = ReadKeyFile(path.GetText(), key, why, &missing);
        if (ok && made == 1) {
            qxString prefs;
            prefs.SetAs(configDir);
            // The index needs a string that is not empty, which the check at the top of the method
            // ensures.
            if (prefs.GetText()[prefs.GetLength() - 1] != '/')
                prefs.Add("/");
            prefs.Add("preferences.config");
            struct stat st;
            if (stat(prefs.GetText(), &st) == 0) {
                // Settings exist already: either an upgrade from a version without a key file,
                // or the key file was lost.
                qxLogError(kSource, __LINE__, -1, nullptr,
                           "LoadOrCreateKey: Secret key file %s was missing and a new key was made; "
                           "if a key file was lost, the passwords stored under it cannot be decrypted "
                           "and must be entered again",
                           path.GetText());
            } else {
                qxString msg;
                msg.Sprintf("Created secret key file %s. Keep it with the configuration: stored "
                            "passwords cannot be decrypted without it.",
                            path.GetText());
                qxLogMsg(msg.GetText());
            }
        }
    }
    if (!ok) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "LoadOrCreateKey: Unable to read secret key file %s (%s); stored passwords cannot "
                   "be decrypted without it: restore the file from a backup or enter the passwords again",
                   path.GetText(), why.GetText());
        return 0;
    }
    // Prepared outside the lock, which is then held just for the pointer change. A failed load
    // returns before this point and leaves a key loaded earlier in use.
    std::unique_ptr<KeyState> state(new KeyState);
    state->aes.SetKey(key, kKeyBytes);
    OPENSSL_cleanse(key, sizeof key);
    std::lock_guard<std::mutex> guard(g_keyLock);
    g_key = std::move(state);
    return 1;
}

int qxSecretStore::IsKeyLoaded()
{
    std::lock_guard<std::mutex> guard(g_keyLock);
    return g_key ? 1 : 0;
}

void qxSecretStore::UnloadKey()
{
    std::lock_guard<std::mutex> guard(g_keyLock);
    g_key.reset();
}

// Stores the version byte, the counter and then as many encrypted bytes as plain has. An empty
// value stays empty and needs no key. The two arguments must be different objects, since out is
// cleared before plain is read.
int EncryptValue(const qxString& plain, qxString& out)
{
    out.Clear();
    size_t len = plain.GetLength();
    if (len == 0)
        return 1;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kHeaderBytes + len]);
    buf[0] = kStoredFormVersion;
    // Each value gets its own random counter. Two values encrypted from the same counter under one
    // key would share their key stream, and equal passwords would look equal when stored.
    RandomBytes(buf.get() + 1, kCounterBytes);
    if (!Transform(buf.get() + 1, reinterpret_cast<const unsigned char*>(plain.GetText()),
                   buf.get() + kHeaderBytes, len)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "EncryptValue: No secret key loaded; the value cannot be stored");
        return 0;
    }
    // The length is passed explicitly because the encrypted bytes may contain zeros.
    out.SetAs(reinterpret_cast<const char*>(buf.get()), static_cast<int>(kHeaderBytes + len));
    return 1;
}

// Reverses EncryptValue; an empty value gives an empty result without a key. As there, out must
// not be the same object as cipher.
int DecryptValue(const qxString& cipher, qxString& out)
{
    out.Clear();
    size_t len = cipher.GetLength();
    if (len == 0)
        return 1;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(cipher.GetText());
    if (in[0] != kStoredFormVersion) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "DecryptValue: Unknown stored secret form (version byte %u)",
                   static_cast<unsigned>(in[0]));
        return 0;
    }
    // Exactly 17 bytes pass this check and decrypt to an empty text.
    if (len < kHeaderBytes) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "DecryptValue: Stored secret is truncated (%u bytes)", static_cast<unsigned>(len));
        return 0;
    }
    size_t n = len - kHeaderBytes;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[n + 1]);
    if (!Transform(in + 1, in + kHeaderBytes, buf.get(), n)) {
        qxLogError(kSource, __LINE__, -1, nullptr,
                   "DecryptValue: No secret key loaded; stored passwords cannot be decrypted without "
                   "the key file %s",
                   qxSecretStore::kKeyFileName);
        return 0;
    }
    out.SetAs(reinterpret_cast<const char*>(buf.get()), static_cast<int>(n));
    OPENSSL_cleanse(buf.get(), n);
    return 1;
}

// Rotates each byte right by one bit and encodes the result, together with its final zero, as
// Base64. 'A' is 0x41, which becomes 0x20 | 0x80 = 0xA0. The text ends at its first zero byte,
// whatever its stored length.
int ScrambleValue(const qxString& plain, qxString& out)
{
    const char* text = plain.GetText();
    size_t len = strlen(text);
    std::unique_ptr<char[]> bytes(new char[len + 1]);
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bytes[i] = static_cast<char>((c >> 1) | ((c & 1) << 7));
    }
    bytes[len] = 0;
    std::unique_ptr<char[]> encoded(new char[Base64EncodeBound(len + 1)]);
    Base64EncodeState state;
    Base64InitEncodeState(&state);
    int n = Base64EncodeBlock(bytes.get(), static_cast<int>(len + 1), encoded.get(), &state);
    // Writes what the encoder still holds from an incomplete last group; n is then the full
    // length.
    n += Base64EncodeEnd(encoded.get() + n, &state);
    out.SetAs(encoded.get(), n);
    return 1;
}

int UnscrambleValue(const qxString& scrambled, qxString& out)
{
    qxString raw;
    Base64DecodeText(scrambled.GetText(), scrambled.GetLength(), raw);
    const char* bytes = raw.GetText();
    // The scrambled data includes its terminator. Rotation turns zero into zero and no other byte
    // into zero, so the first zero marks the end; the length bound covers data without one.
    size_t len = strnlen(bytes, raw.GetLength());
    std::unique_ptr<char[]> plain(new char[len + 1]);
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // Rotates left by one bit: 0xA0 gives 0x40 | 0x01 = 0x41, 'A' again.
        plain[i] = static_cast<char>(((c << 1) & 0xFF) | (c >> 7));
    }
    plain[len] = 0;
    out.SetAs(plain.get(), static_cast<int>(len));
    return 1;
}

namespace {

// PBKDF2-HMAC-SHA256 over OpenSSL's SHA-256 block functions. The inner and outer key states are
// computed once; after the first step of a block every HMAC step hashes a 32-byte value, so its
// message after the key block is one padded block of its own: each step is then two runs of the
// compression function from the kept states, without the digest context copies and the final
// padding of SHA256_Final (OpenSSL's own PBKDF2 duplicates a digest context, two allocations, in
// each of the 2 x 200,000 HMAC steps of a login).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The chaining value of state as the big-endian digest: words whose bytes in memory are the
// digest's bytes.
void PutDigest(const SHA256_CTX& state, uint32_t* out)
{
    for (int i = 0; i < 8; ++i)
        out[i] = htobe32(state.h[i]);
}

// One compression of block from the chaining value of start, into work.
void CompressFrom(const SHA256_CTX& start, SHA256_CTX& work, const uint32_t* block)
{
    // Only the chaining value has to be copied, as SHA256_Transform neither reads nor updates the
    // length and buffer fields.
    for (int i = 0; i < 8; ++i)
        work.h[i] = start.h[i];
    SHA256_Transform(&work, reinterpret_cast<const unsigned char*>(block));
}

// Fills out with outLength bytes derived from the password and the salt. It returns false only for
// an iteration count below 1 or a null out; an outLength of 0 writes nothing.
bool Pbkdf2Sha256(const char* password, size_t passwordLength, const unsigned char* salt, size_t saltLength,
                  long iterations, unsigned char* out, size_t outLength)
{
    if (iterations < 1 || !out)
        return false;
    // HMAC wants a key of exactly one 64-byte block: a longer password is replaced by its 32-byte
    // hash, a shorter one is filled up with zeros.
    unsigned char key[SHA256_CBLOCK] = {0};
    if (passwordLength > SHA256_CBLOCK)
        SHA256(reinterpret_cast<const unsigned char*>(password), passwordLength, key);
    else if (passwordLength)
        memcpy(key, password, passwordLength);
    unsigned char pad[SHA256_CBLOCK];
    SHA256_CTX inner, outer, ctx;
    for (int i = 0; i < SHA256_CBLOCK; ++i)
        pad[i] = static_cast<unsigned char>(key[i] ^ 0x36);
    // After one full 64-byte block nothing is left in the context's buffer, so the chaining value
    // alone describes the state. CompressFrom relies on this.
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, sizeof pad);
    for (int i = 0; i < SHA256_CBLOCK; ++i)
        pad[i] = static_cast<unsigned char>(key[i] ^ 0x5c);
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, sizeof pad);

    // The block of a 32-byte message that follows the 64-byte key block: the value, the end
    // marker, zeros and the length of the whole message in bits (96 bytes = 768 bits).
    uint32_t block[SHA256_CBLOCK / 4] = {0};
    block[8] = htobe32(0x80000000u);
    block[15] = htobe32(768);
    uint32_t t[8];
    unsigned char u[SHA256_DIGEST_LENGTH];
    // Each pass yields 32 bytes, so a 32-byte hash takes one pass and a 64-byte hash two. The
    // index starts at 1 and is hashed big-endian, as PBKDF2 defines it.
    for (uint32_t index = 1; outLength > 0; ++index) {
        const unsigned char counter[4] = {static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
                                          static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
        // The first HMAC goes through the general functions because its message, the salt and the
        // index, varies in length.
        ctx = inner;
        SHA256_Update(&ctx, salt, saltLength);
        SHA256_Update(&ctx, counter, sizeof counter);
        SHA256_Final(u, &ctx);
        ctx = outer;
        SHA256_Update(&ctx, u, sizeof u);
        SHA256_Final(u, &ctx);
        memcpy(t, u, sizeof t);
        // Overwrites only the first eight words; the padding and length set up above stay valid
        // for each pass.
        memcpy(block, u, sizeof u);
        // Starts at 1 because the first HMAC is already done; a count of 1 skips the loop. The
        // inner result lands in block and is the message of the outer run, whose result is the
        // next step's input.
        for (long n = 1; n < iterations; ++n) {
            CompressFrom(inner, ctx, block);
            PutDigest(ctx, block);
            CompressFrom(outer, ctx, block);
            PutDigest(ctx, block);
            // Both sides hold words in digest byte order, so XOR by words equals XOR by bytes.
            for (int i = 0; i < 8; ++i)
                t[i] ^= block[i];
        }
        // The last pass may be cut short: for 40 bytes, 32 are taken first and then 8.
        size_t take = outLength < sizeof t ? outLength : sizeof t;
        memcpy(out, t, take);
        out += take;
        outLength -= take;
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
    // The inner and outer states are enough to compute these HMACs without the password, so they
    // are wiped like the key itself.
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&ctx, sizeof ctx);
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
    return true;
}
#pragma GCC diagnostic pop

}  // namespace

// Builds "$pbkdf2-sha256$i=N$salt$hash" with a new random salt, so the same password gives a
// different text each time. A null or empty password returns 0 and leaves out empty.
int HashPassword(const char* password, qxString& out)
{
    out.Clear();
    if (!password || !*password)
        return 0;
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    RandomBytes(salt, sizeof salt);
    if (!Pbkdf2Sha256(password, strlen(password), salt, sizeof salt, kPasswordIterations, hash, sizeof hash)) {
        qxLogError(kSource, __LINE__, -2, nullptr, "HashPassword: Unable to compute the hash; out of memory");
        abort();
    }
    // The count is written into the text, so hashes made earlier still verify after
    // kPasswordIterations is changed.
    out.Sprintf("%s%d$", kPbkdf2Prefix, kPasswordIterations);
    Base64EncodeText(salt, sizeof salt, out, 0);
    out.Add("$");
    Base64EncodeText(hash, sizeof hash, out, 0);
    OPENSSL_cleanse(hash, sizeof hash);
    return 1;
}

int IsPbkdf2Hash(const char* stored)
{
    long iterations;
    qxString salt, hash;
    // Parses the whole value, so a text that merely starts with the prefix does not count.
    return ParsePbkdf2(stored, &iterations, salt, hash) ? 1 : 0;
}

int IsLegacyMd5Hash(const char* stored)
{
    if (!stored)
        return 0;
    for (int i = 0; i < 32; ++i) {
        char c = stored[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // The terminator is not a hex digit, so a shorter string ends the loop here and is never
        // read past its end.
        if (!hex)
            return 0;
    }
    return stored[32] == 0 ? 1 : 0;
}

int VerifyPassword(const char* password, const char* stored, int* needsUpgrade)
{
    // Cleared before any return, so a failed check never asks for an upgrade.
    if (needsUpgrade)
        *needsUpgrade = 0;
    if (!password || !*password || !stored)
        return 0;

    long iterations = 0;
    qxString salt, hash;
    if (ParsePbkdf2(stored, &iterations, salt, hash)) {
        size_t hashLen = hash.GetLength();
        unsigned char computed[64];
        // The hash is computed at the stored length and with the stored count, so hashes of other
        // sizes can be checked too.
        if (hashLen > sizeof computed ||
            !Pbkdf2Sha256(password, strlen(password), reinterpret_cast<const unsigned char*>(salt.GetText()),
                          salt.GetLength(), iterations, computed, hashLen))
            return 0;
        // Takes the same time wherever the first difference lies, so timing does not show how much
        // of the hash matched.
        int match = CRYPTO_memcmp(computed, hash.GetText(), hashLen) == 0;
        OPENSSL_cleanse(computed, sizeof computed);
        // Reported only on a match, when the caller has the right password at hand and can hash it
        // again. Fewer iterations than the current setting or a salt under 16 bytes is enough.
        if (match && needsUpgrade)
            *needsUpgrade = (iterations < kPasswordIterations || salt.GetLength() < kSaltBytes) ? 1 : 0;
        return match ? 1 : 0;
    }

    // The two forms cannot be confused, since '$' is not a hex digit.
    if (IsLegacyMd5Hash(stored)) {
        // The stored digits are folded to lower case because the comparison below is by bytes and
        // MD5 hex may be stored in either case.
        char lower[32];
        for (int i = 0; i < 32; ++i) {
            char c = stored[i];
            lower[i] = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        char* digest = GetMD5Hash(password);
        int match = CRYPTO_memcmp(digest, lower, 32) == 0;
        // The digest string belongs to this method and is released with free.
        free(digest);
        if (match && needsUpgrade)
            *needsUpgrade = 1;
        return match ? 1 : 0;
    }
    // A stored value of neither form matches no password.
    return 0;
}
