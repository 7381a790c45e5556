/*
 * Exercises three kinds of protection for text: encryption under a key kept in a file, a
 * reversible scrambling that needs no key, and salted password hashes. The encryption tests share
 * a fixture that gives each test its own directory and swaps the global log, so the key file and
 * the logged lines can be inspected. The loaded key is process-wide state: LoadOrCreateKey has to
 * succeed before EncryptValue or DecryptValue can work, and UnloadKey ends that. Several tests
 * rebuild the expected result with OpenSSL directly, so the stored formats are checked against a
 * second implementation and not just against their own inverse.
 */
#include "src/qxsecret.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "src/qxlogger.h"

namespace {

// Reads in binary so that key bytes arrive unchanged. A file that cannot be opened gives an empty
// string, the same as an empty file, so callers that care must check the size or content.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies by length and not up to a terminator, because encrypted values may hold zero bytes at any
// position.
std::string Bytes(const qxString& s)
{
    return std::string(s.GetText(), s.GetLength());
}

// The caller owns the returned object; the tests put it in a unique_ptr. Passing pointer and
// length keeps embedded zeros, which a C string constructor would cut off.
qxString* MakeString(const std::string& bytes)
{
    qxString* s = new qxString;
    s->SetAs(bytes.data(), static_cast<int>(bytes.size()));
    return s;
}

// A configuration directory and a main log of its own for each test.
class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique suffix over the six X characters in place, so the template has
        // to be a writable array and not a string literal.
        char tmpl[] = "/tmp/qvsecret-XXXXXX";
        m_dir = mkdtemp(tmpl);
        m_keyFile = m_dir + "/Qorval.key";
        m_logPath = m_dir + "/test.log";
        m_log = new qxLogger("Qorval");
        m_log->SetPath(m_logPath.c_str());
        m_oldLog = g_MainLog;
        g_MainLog = m_log;
        // The key is static and would survive from an earlier test in the same process.
        // NoKeyNoSecrets depends on starting without one.
        qxSecretStore::UnloadKey();
    }
    // The global pointer goes back to the old log before the test's log is deleted, so it never
    // points at a freed object. The error_code overload keeps a failed directory removal from
    // throwing out of the teardown.
    void TearDown() override
    {
        qxSecretStore::UnloadKey();
        g_MainLog = m_oldLog;
        delete m_log;
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // Reads the file again on each call, so the result covers what has been logged since the last
    // ClearLog or since the test began.
    std::vector<std::string> LogLines(const char* containing)
    {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(m_logPath));
        std::string line;
        while (std::getline(in, line))
            if (line.find(containing) != std::string::npos)
                lines.push_back(line);
        return lines;
    }
    // Opening with trunc empties the file, and the temporary stream closes it at once. Counts
    // taken afterwards belong to the calls that follow.
    void ClearLog() { std::ofstream(m_logPath, std::ios::trunc); }

    std::string m_dir;
    std::string m_keyFile;
    std::string m_logPath;
    qxLogger* m_log = nullptr;
    // Borrowed, not owned: it is kept only so that TearDown can put it back.
    qxLogger* m_oldLog = nullptr;
};

TEST_F(SecretStoreTest, FirstStartCreatesPrivateKeyFile)
{
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
    EXPECT_TRUE(qxSecretStore::IsKeyLoaded());
    struct stat st;
    ASSERT_EQ(stat(m_keyFile.c_str(), &st), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // the comparison demands exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string content = ReadFile(m_keyFile);
    // One leading form byte and 16 key bytes make 17.
    ASSERT_EQ(content.size(), 17u);
    EXPECT_EQ(content[0], '\x01');
    EXPECT_EQ(LogLines("ErrCode").size(), 0u);
    EXPECT_EQ(LogLines("Created secret key file").size(), 1u);

    // The next start reads the same key and leaves the file alone.
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey((m_dir + "/").c_str()), 1);
    // The second call gave the directory with a trailing slash, so equal content also shows that
    // both spellings lead to the same file.
    EXPECT_EQ(ReadFile(m_keyFile), content);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_dir))
        names.push_back(e.path().filename());
    // directory_iterator returns entries in no defined order, so the names are sorted before they
    // are compared with a fixed list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Qorval.key", "test.log"}));  // no temporary left

    // Another installation gets another key.
    std::string other = m_dir + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(other.c_str()), 1);
    // Byte 0 is the same form byte in both files; leaving it out compares just the 16 key bytes.
    EXPECT_NE(ReadFile(other + "/Qorval.key").substr(1), content.substr(1));
}

TEST_F(SecretStoreTest, StoredFormAndRoundTrip)
{
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
    qxString plain("secret7"), a, b, back;
    ASSERT_EQ(EncryptValue(plain, a), 1);
    ASSERT_EQ(EncryptValue(plain, b), 1);
    // The stored value is 1 form byte, 16 bytes of counter block and as many ciphertext bytes as
    // there was text: 1 + 16 + 7 = 24.
    ASSERT_EQ(a.GetLength(), 24u);
    EXPECT_EQ(a.GetText()[0], '\x01');
    EXPECT_NE(Bytes(a).substr(1, 16), Bytes(b).substr(1, 16));  // fresh counter block
    // The same text under the same key must still give different ciphertext, which follows from
    // the different counter blocks. Reusing a block would repeat the keystream and reveal equal
    // values.
    EXPECT_NE(Bytes(a).substr(17), Bytes(b).substr(17));
    EXPECT_EQ(Bytes(a).substr(17).find("secret7"), std::string::npos);
    ASSERT_EQ(DecryptValue(a, back), 1);
    EXPECT_EQ(Bytes(back), "secret7");
    ASSERT_EQ(DecryptValue(b, back), 1);
    EXPECT_EQ(Bytes(back), "secret7");

    // Any bytes, several counter blocks.
    for (size_t len : {1u, 15u, 16u, 17u, 33u, 1000u}) {
        // The lengths lie around the 16-byte AES block: 15 is just short of one, 16 fills it, 17
        // spills over, and 1000 needs 63 blocks.
        std::string bytes(len, '\0');
        for (size_t i = 0; i < len; ++i)
            bytes[i] = static_cast<char>(i * 37 + 5);
        std::unique_ptr<qxString> in(MakeString(bytes));
        qxString stored, out;
        ASSERT_EQ(EncryptValue(*in, stored), 1);
        // Counter mode needs no padding, so the overhead stays 17 at each length: 16 bytes are
        // stored as 33, not rounded up to another block.
        EXPECT_EQ(stored.GetLength(), len + 17);
        ASSERT_EQ(DecryptValue(stored, out), 1);
        EXPECT_EQ(Bytes(out), bytes) << len;
    }
}

TEST_F(SecretStoreTest, CiphertextIsStandardAes128Ctr)
{
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
    // Skips the form byte; the remaining 16 bytes are used directly as the AES-128 key, with no
    // derivation step.
    std::string key = ReadFile(m_keyFile).substr(1);
    std::string plain(100, 'p');
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(i);
    std::unique_ptr<qxString> in(MakeString(plain));
    qxString stored;
    ASSERT_EQ(EncryptValue(*in, stored), 1);
    std::string s = Bytes(stored);

    // Decrypts without DecryptValue: bytes 1 to 16 of the stored value serve as the initial
    // counter block and the ciphertext starts at 17. A change made to both EncryptValue and
    // DecryptValue would still pass the round trip test but fail here.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(s.data() + 1)),
              1);
    std::string out(plain.size(), '\0');
    int n = 0;
    // In counter mode the update call delivers all 100 bytes itself, as no partial block is held
    // back, so no final call is needed.
    ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                                reinterpret_cast<const unsigned char*>(s.data() + 17),
                                static_cast<int>(plain.size())),
              1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(out, plain);
}

TEST_F(SecretStoreTest, EmptyStaysEmpty)
{
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
    // The output starts as "x" so that a function which returned 1 without touching it would be
    // noticed.
    qxString empty, out("x");
    EXPECT_EQ(EncryptValue(empty, out), 1);
    // Empty text is stored as nothing at all, not as a 17-byte header with no ciphertext. Unset
    // values therefore stay recognisable as empty in storage.
    EXPECT_EQ(out.GetLength(), 0u);
    out.SetAs("x");
    EXPECT_EQ(DecryptValue(empty, out), 1);
    EXPECT_EQ(out.GetLength(), 0u);
    EXPECT_EQ(LogLines("ErrCode").size(), 0u);
}

TEST_F(SecretStoreTest, UnreadableStoredFormsGiveEmptyAndOneErrorLine)
{
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
    qxString good;
    EncryptValue(qxString("secret7"), good);
    // Differs from a valid value in its first byte alone, so only the form check can refuse it.
    std::string bad1 = Bytes(good);
    bad1[0] = '\x02';
    // The other cases start with a zero byte, start with an ordinary letter, or have the right
    // form byte but just 6 bytes, fewer than the 17 of the header. The explicit lengths matter for
    // "\0abc", which would otherwise become an empty string.
    const std::string cases[] = {bad1, std::string("\0abc", 4), "plain text", std::string("\x01short", 6)};
    for (const std::string& bytes : cases) {
        ClearLog();
        std::unique_ptr<qxString> in(MakeString(bytes));
        // A failed decryption must also wipe what the output held before, or a caller ignoring the
        // result would go on with an old secret.
        qxString out("previous");
        EXPECT_EQ(DecryptValue(*in, out), 0);
        EXPECT_EQ(out.GetLength(), 0u);
        std::vector<std::string> lines = LogLines("ErrCode");
        ASSERT_EQ(lines.size(), 1u) << bytes;
        EXPECT_NE(lines[0].find("src\\qxsecret("), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("ErrCode:-1 "), std::string::npos) << lines[0];
    }
}

TEST_F(SecretStoreTest, NoKeyNoSecrets)
{
    qxString plain("secret7"), out("x");
    EXPECT_EQ(EncryptValue(plain, out), 0);
    EXPECT_EQ(out.GetLength(), 0u);

    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
    qxString stored, back;
    ASSERT_EQ(EncryptValue(plain, stored), 1);
    qxSecretStore::UnloadKey();
    // Removes what earlier calls in this test may have logged, so the single line counted below
    // comes from this DecryptValue.
    ClearLog();
    EXPECT_EQ(DecryptValue(stored, back), 0);
    EXPECT_EQ(back.GetLength(), 0u);
    ASSERT_EQ(LogLines("ErrCode:-1").size(), 1u);
    // The message has to name the key file, since that is what an administrator must restore.
    EXPECT_NE(LogLines("ErrCode:-1")[0].find("Qorval.key"), std::string::npos);

    // Reloaded from the file, the value reads again.
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
    // UnloadKey drops the key from memory only. The file stays, so loading it again makes values
    // stored earlier readable.
    ASSERT_EQ(DecryptValue(stored, back), 1);
    EXPECT_EQ(Bytes(back), "secret7");
}

TEST_F(SecretStoreTest, DamagedKeyFileIsNeverReplaced)
{
    // Right form byte but too short, right length but wrong form byte, one byte too long, and
    // empty. The last shows that an existing empty file counts as damaged and not as missing.
    const std::string damaged[] = {std::string("\x01short", 6), std::string(17, '\x02'), std::string(18, '\x01'), ""};
    for (const std::string& content : damaged) {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the key is loaded.
        std::ofstream(m_keyFile, std::ios::binary | std::ios::trunc) << content;
        ClearLog();
        EXPECT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 0);
        EXPECT_FALSE(qxSecretStore::IsKeyLoaded());
        // The file must stay as found. Writing a new key over it would end the chance of
        // recovering the old one, and with it the values encrypted under it.
        EXPECT_EQ(ReadFile(m_keyFile), content);
        std::vector<std::string> lines = LogLines("ErrCode:-1");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("cannot be decrypted"), std::string::npos) << lines[0];
    }
}

TEST_F(SecretStoreTest, KeyFileModeTightened)
{
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
    // Loosens the mode behind the store's back; the next load must tighten it again, so the mode
    // is enforced on existing files too and not just at creation.
    ASSERT_EQ(chmod(m_keyFile.c_str(), 0644), 0);
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(m_keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SecretStoreTest, NewKeyBesideExistingSettingsWarnsOfLostKey)
{
    // Settings without a key file suggest that the key was lost. The call still succeeds with a
    // new key, but it must log one error line, whereas a first start in a directory without
    // settings logs none.
    std::ofstream(m_dir + "/preferences.config") << "x";
    ASSERT_EQ(qxSecretStore::LoadOrCreateKey(m_dir.c_str()), 1);
    std::vector<std::string> lines = LogLines("ErrCode:-1");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot be decrypted"), std::string::npos) << lines[0];
}

TEST(SecretScramble, KnownFormsAndRoundTrip)
{
    qxString out;
    EXPECT_EQ(ScrambleValue(qxString(""), out), 1);
    // "AA==" is the Base64 form of a single zero byte: the terminator is scrambled along with the
    // text, so even empty text gives output. Likewise "sAA=" below decodes to 0xB0 0x00.
    EXPECT_STREQ(out.GetText(), "AA==");
    ScrambleValue(qxString("a"), out);  // 0x61 rotated right is 0xB0
    EXPECT_STREQ(out.GetText(), "sAA=");

    const std::string texts[] = {"", "a", "secret7", "\x01\x80\xff high bytes", std::string(100, 'z')};
    for (const std::string& text : texts) {
        qxString scrambled, back;
        ScrambleValue(qxString(text.c_str()), scrambled);
        EXPECT_EQ(UnscrambleValue(scrambled, back), 1);
        EXPECT_EQ(Bytes(back), text);
        // Only the 100-character text gets here. With its terminator it is 101 bytes, or 136
        // Base64 characters, and such long output is broken by newlines that UnscrambleValue has
        // to accept.
        if (text.size() >= 54) {
            EXPECT_NE(std::string(scrambled.GetText()).find('\n'), std::string::npos);
        }
    }
    qxString none;
    // '!' is outside the Base64 alphabet. Only the empty output is required here; the return value
    // is left unchecked.
    UnscrambleValue(qxString("!!!"), none);
    EXPECT_EQ(none.GetLength(), 0u);
}

TEST(PasswordHash, FormAndSalt)
{
    // Base64 without padding: 22 characters carry a 16-byte salt and 43 carry a 32-byte hash.
    const std::regex form("^\\$pbkdf2-sha256\\$i=200000\\$[A-Za-z0-9+/]{22}\\$[A-Za-z0-9+/]{43}$");
    qxString a, b;
    ASSERT_EQ(HashPassword("secret", a), 1);
    ASSERT_EQ(HashPassword("secret", b), 1);
    EXPECT_TRUE(std::regex_match(a.GetText(), form)) << a.GetText();
    // Equal passwords must not give equal stored values, which requires a fresh salt on each call.
    EXPECT_STRNE(a.GetText(), b.GetText());
    EXPECT_TRUE(IsPbkdf2Hash(a.GetText()));

    // Starts at -1, a value VerifyPassword is not expected to store, so the 0 below proves that it
    // was written.
    int upgrade = -1;
    EXPECT_EQ(VerifyPassword("secret", a.GetText(), &upgrade), 1);
    EXPECT_EQ(upgrade, 0);
    EXPECT_EQ(VerifyPassword("secret", b.GetText()), 1);
    EXPECT_EQ(VerifyPassword("Secret", a.GetText(), &upgrade), 0);
    EXPECT_EQ(VerifyPassword("secret ", a.GetText()), 0);
    EXPECT_EQ(VerifyPassword("", a.GetText()), 0);

    qxString empty("x");
    EXPECT_EQ(HashPassword("", empty), 0);
    EXPECT_EQ(empty.GetLength(), 0u);
}

TEST(PasswordHash, VerifyTable)
{
    // The refused PBKDF2 rows mostly alter the first row in one place: a zero count, a leading
    // zero, a count beyond 32 bits, a trailing '$', a missing hash, an empty salt, another digest
    // name, a character outside Base64, a short hash. With i=2 the form is valid but the hash
    // belongs to i=1, so it simply does not match.
    struct {
        const char* password;
        const char* stored;
        int result;
        // Expected to be 1 only when the password matches a weaker form, such as MD5 or 80000
        // iterations against the 200000 that HashPassword uses. A failed match must give 0, so no
        // caller rehashes a wrong password.
        int upgrade;
    } cases[] = {
        // Known answers of PBKDF2-HMAC-SHA256 (RFC 7914 test vector and one more).
        {"passwd", "$pbkdf2-sha256$i=1$c2FsdA$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw", 1, 1},
        {"Password", "$pbkdf2-sha256$i=80000$TmFDbA$TdzY9guYviGDDO5e8icB+WQaRBjQTAQUrv8Ih2s0q1Y", 1, 1},
        {"passwd", "$pbkdf2-sha256$i=2$c2FsdA$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw", 0, 0},
        // The legacy MD5 form, either letter case.
        {"secret", "5eb65d433a752f20d1da4eb86c784c8a", 1, 1},
        {"secret", "5EF50BDFAEBA5BE9DABDC9804099A663", 1, 1},
        {"Secret", "5eb65d433a752f20d1da4eb86c784c8a", 0, 0},
        // An empty password never matches, not even the digest of the empty text.
        {"", "d41d8cd98f00b204e9800998ecf8427e", 0, 0},
        {"", "", 0, 0},
        // Anything else is refused.
        {"secret", "secret", 0, 0},
        {"secret", "5e9902a7e619761b439ab0aa8576861", 0, 0},
        {"secret", "5eb65d433a752f20d1da4eb86c784c8a ", 0, 0},
        {"passwd", "$pbkdf2-sha256$i=0$c2FsdA$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw", 0, 0},
        {"passwd", "$pbkdf2-sha256$i=01$c2FsdA$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw", 0, 0},
        {"passwd", "$pbkdf2-sha256$i=99999999999$c2FsdA$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw", 0, 0},
        {"passwd", "$pbkdf2-sha256$i=1$c2FsdA$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw$", 0, 0},
        {"passwd", "$pbkdf2-sha256$i=1$c2FsdA", 0, 0},
        {"passwd", "$pbkdf2-sha256$i=1$$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw", 0, 0},
        {"passwd", "$pbkdf2-sha1$i=1$c2FsdA$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw", 0, 0},
        {"passwd", "$pbkdf2-sha256$i=1$c2Fs*A$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw", 0, 0},
        {"passwd", "$pbkdf2-sha256$i=1$c2FsdA$VawE", 0, 0},
    };
    for (const auto& c : cases) {
        int upgrade = -1;
        EXPECT_EQ(VerifyPassword(c.password, c.stored, &upgrade), c.result) << c.password << " / " << c.stored;
        EXPECT_EQ(upgrade, c.upgrade) << c.password << " / " << c.stored;
    }
    EXPECT_EQ(VerifyPassword("secret", nullptr), 0);
    EXPECT_EQ(VerifyPassword(nullptr, "5eb65d433a752f20d1da4eb86c784c8a"), 0);
}

// The stored forms of OpenSSL's own PBKDF2 verify, across the key's block edge (a password
// longer than 64 bytes is hashed first) and digests longer than one SHA-256 block.
TEST(PasswordHash, AgreesWithOpenSslPbkdf2)
{
    auto phcBase64 = [](const unsigned char* data, int length) {
        // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes and then a
        // terminator. For 16 bytes that is 24 + 1; the resize drops the terminator and the loop
        // strips "==", leaving 22.
        std::string out(4 * ((length + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, length);
        out.resize(static_cast<size_t>(n));
        while (!out.empty() && out.back() == '=')
            out.pop_back();
        return out;
    };
    const std::string passwords[] = {"p", std::string(64, 'k'), std::string(65, 'k'), std::string(200, 'z') + "\x01"};
    // A 33-byte hash needs a second SHA-256 block for a single byte, 48 uses half of it and 64 all
    // of it. The salts vary from 1 byte to 64, which gives different Base64 tails.
    const struct {
        int saltLength;
        int hashLength;
        int iterations;
    } shapes[] = {{1, 16, 1}, {16, 32, 3}, {16, 33, 2}, {64, 64, 1000}, {7, 48, 17}};
    for (const std::string& password : passwords) {
        for (const auto& shape : shapes) {
            unsigned char salt[64], hash[64];
            for (int i = 0; i < shape.saltLength; ++i)
                salt[i] = static_cast<unsigned char>(i * 37 + shape.hashLength);
            ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, shape.saltLength,
                                        shape.iterations, EVP_sha256(), shape.hashLength, hash),
                      1);
            std::string stored = "$pbkdf2-sha256$i=" + std::to_string(shape.iterations) + "$" +
                                 phcBase64(salt, shape.saltLength) + "$" + phcBase64(hash, shape.hashLength);
            SCOPED_TRACE(stored + " password length " + std::to_string(password.size()));
            EXPECT_EQ(VerifyPassword(password.c_str(), stored.c_str()), 1);
            std::string other = password;
            // Flipping the lowest bit makes 'p' into 'q' and 'k' into 'j'. The last password ends
            // in 0x01, which becomes 0, so as a C string it is one character shorter and tests a
            // missing last byte.
            other.back() ^= 1;
            EXPECT_EQ(VerifyPassword(other.c_str(), stored.c_str()), 0);
        }
    }
}

TEST(PasswordHash, StoredFormClassifiers)
{
    // Classification looks at the form alone, without a password. The prefix with its iteration
    // count is not enough for PBKDF2, and 32 characters are not enough for MD5 if one of them,
    // like the final 'g', is no hex digit.
    struct {
        const char* value;
        int pbkdf2;
        int md5;
    } cases[] = {
        {"$pbkdf2-sha256$i=200000$c2FsdHNhbHRzYWx0c2FsdA$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw", 1, 0},
        {"5eb65d433a752f20d1da4eb86c784c8a", 0, 1},
        {"5EF50BDFAEBA5BE9DABDC9804099A663", 0, 1},
        {"5e9902a7e619761b439ab0aa8576861g", 0, 0},
        {"secret", 0, 0},
        {"", 0, 0},
        {"$pbkdf2-sha256$i=200000$", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPbkdf2Hash(c.value), c.pbkdf2) << c.value;
        EXPECT_EQ(IsLegacyMd5Hash(c.value), c.md5) << c.value;
    }
    EXPECT_EQ(IsPbkdf2Hash(nullptr), 0);
    EXPECT_EQ(IsLegacyMd5Hash(nullptr), 0);
}

}  // namespace
