// MariaDB cloud client: identity token, Prometheus metrics, logs and their zip archives.
#include "src/qxskyclient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <json/json.h>
#include <minizip/unzip.h>
#include <openssl/crypto.h>

#include "src/qxcloudcommon.h"
#include "src/qxhttpclient.h"
#include "src/qxlogger.h"
#include "src/qxpcre.h"
#include "src/qxutil.h"

namespace {

// Fallback base URLs handed to GetCloudBaseUrl beside the INI key names. The callers append paths
// that begin with "/", so a base is written without a slash at its end.
const char kIdentityDefault[] = "https://id.mariadb.com";
const char kApiDefault[] = "https://api.mariadb.com";
// QuerySkyLogs looks for this word with strstr anywhere in the error text, so case matters and the
// wording around it does not. A failure without it is not sent again.
const char kQuotaText[] = "Insufficient";
// One metric line: a word, its labels in braces, the value and the time stamp. The value may
// carry a sign and an exponent, as Prometheus writes large and small figures.
const char kMetricPattern[] = "\\w+\\{([^}]+)\\} (-?\\d+(?:\\.\\d+)?(?:[eE][-+]?\\d+)?) (\\d+)";
// Longest entry name accepted. The name buffer is one byte larger for the terminator, so a name of
// 512 bytes still passes and one of 513 is refused.
const size_t kZipNameMax = 512;
const size_t kCopyPiece = 8192;

int ParseJson(const char* text, size_t length, Json::Value& root, std::string& error) {
    return ParseCloudJson(text, length, root, error);
}

const Json::Value* Member(const Json::Value& object, const char* name) { return CloudJsonMember(object, name); }

// A missing member or one that is not a string leaves out untouched and gives 0. Callers that
// ignore the result therefore pass in an empty string and go on with it empty.
int StringMember(const Json::Value& object, const char* name, std::string& out) {
    const Json::Value* v = Member(object, name);
    if (!v || !v->isString()) return 0;
    out = v->asString();
    return 1;
}

int AddBearer(qxHttpClient& client, const char* token) {
    qxString line;
    line.Sprintf("Authorization: Bearer %s", token ? token : "");
    return client.AddHeader(line.GetText());
}

// Removes what one download left behind, on every way out of GetFileContent.
class DownloadCleanup {
public:
    // An empty path means that there is no archive to remove. RequestToFile gets this buffer
    // through Archive(), and GetFileContent empties it again once it has removed the archive
    // itself.
    DownloadCleanup() { m_archive[0] = '\0'; }
    ~DownloadCleanup() {
        if (m_archive[0]) RemoveFile(m_archive);
        if (!m_dir.empty()) {
            // The overload with an error_code reports failures without throwing a filesystem
            // error, which matters here because an exception leaving a destructor ends the
            // program.
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }
    // A copy would hold the same paths, and the first of the two to go would delete files the
    // other still stands for.
    DownloadCleanup(const DownloadCleanup&) = delete;
    DownloadCleanup& operator=(const DownloadCleanup&) = delete;
    char* Archive() { return m_archive; }
    void SetDir(const std::string& dir) { m_dir = dir; }

private:
    char m_archive[PATH_MAX];
    std::string m_dir;
};

// A fresh 0700 directory inside the process's private temporary directory.
int MakeExtractionDir(std::string& dir) {
    if (!CreateProcessTempDir()) return 0;
    std::string pattern = std::string(GetProcessTempDir()) + "/skyXXXXXX";
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer, and
    // pattern holds the real name afterwards. dir is set only on success.
    if (!mkdtemp(&pattern[0])) return 0;
    dir = pattern;
    return 1;
}

// Accepts the ASCII bytes that \w accepts in kMetricPattern. ParseSkyOSDetails steps back over
// them to find where a metric name begins, so the two must agree.
inline bool IsWordByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Entry names that could reach outside the target directory are refused.
int SafeEntryName(const char* name) {
    if (!name[0]) return 0;
    if (name[0] == '/' || name[0] == '\\') return 0;
    // Two dots are refused anywhere in the name, not only as a path part: "../x" fails, and so
    // does "a..b.log".
    if (strstr(name, "..")) return 0;
    if (strchr(name, '\\')) return 0;
    if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':') return 0;
    // The bytes are read as unsigned because a signed char makes those from 0x80 up negative, and
    // the test below 0x20 would then refuse names with UTF-8 letters.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return 0;
    return 1;
}

// Makes every directory of the entry's path below base (0700); an existing directory counts.
int MakeParents(const std::string& base, const char* name) {
    std::string path = base;
    // Each "/" ends one directory to create. For "a/b/c.log" these are base + "a" and base +
    // "a/b"; the last part has no slash after it and is left to the caller. base must already end
    // in "/", since the parts are simply joined.
    for (const char* p = name; *p; ++p) {
        if (*p != '/') continue;
        path.assign(base).append(name, static_cast<size_t>(p - name));
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return 0;
    }
    return 1;
}

int WriteAll(int fd, const char* data, size_t count) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken and goes on
    // with the rest. An interrupted call is repeated with the same bytes.
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return 1;
}

// The attribute sits on a separate declaration because GCC does not take it after the parameter
// list of a definition. It lets the compiler check the arguments from the third on against the
// format.
int ExtractFailure(unzFile zip, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Common way out for ExtractArchive: formats and logs the text, closes the archive and returns -1
// for the caller to pass on. zip is null when the archive never opened. A file opened inside the
// archive or on disk is closed by the caller first.
int ExtractFailure(unzFile zip, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qxString text;
    text.vSprintf(format, args);
    va_end(args);
    qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", text.GetText());
    if (zip) unzClose(zip);
    return -1;
}

// Appends the file's bytes to content; 0 when it cannot be opened or read.
int AppendFileBytes(const char* path, qxString& content) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so an
    // unpacked link is not read through.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[65536];
    int ok = 1;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = 0;
            break;
        }
        if (n == 0) break;
        content.Add(buf, static_cast<int>(n));
    }
    close(fd);
    return ok;
}

}  // namespace

SkyCredentials::SkyCredentials() = default;
SkyCredentials::~SkyCredentials() {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be dropped by
    // the optimiser. Empty strings are skipped.
    for (qxString* secret : {&apiKey, &accessToken})
        if (secret->GetLength()) OPENSSL_cleanse(const_cast<char*>(secret->GetText()), secret->GetLength());
}

SkyMetricSampleList::~SkyMetricSampleList() = default;

int GenerateToken(SkyCredentials& credentials, qxString& error) {
    error.Clear();
    qxString base, url;
    GetCloudBaseUrl(kSkyIdentityUrlKey, kIdentityDefault, base);
    url.Sprintf("%s/api/v1/token/", base.GetText());
    qxHttpClient client;
    qxString line;
    line.Sprintf("Authorization: Token %s", credentials.apiKey.GetText());
    const int keyTaken = client.AddHeader(line.GetText());
    // The header line holds a second copy of the API key. It is wiped right after AddHeader has
    // had it and before the first return, so each path below leaves it cleared.
    OPENSSL_cleanse(const_cast<char*>(line.GetText()), line.GetLength());
    // An empty key ends here, before a request is sent.
    if (!keyTaken || credentials.apiKey.GetLength() == 0) {
        error.SetAs("Authentication failure");
        return 0;
    }
    client.AddHeader("Content-Type: application/json");
    if (!client.Request(url.GetText(), "POST", "")) {
        error.Sprintf("GenerateToken: Failed to get token: %s", client.GetErrorText());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    Json::Value root;
    std::string parseError, token;
    // The HTTP status is not looked at. What counts is a JSON answer with a non-empty string
    // "token"; anything else falls through to the failure below, and accessToken keeps its old
    // value.
    if (ParseJson(client.GetResponse(), client.GetResponseLength(), root, parseError) &&
        StringMember(root, "token", token) && !token.empty()) {
        credentials.accessToken.SetAs(token.c_str(), static_cast<int>(token.size()));
        return 1;
    }
    error.SetAs("Authentication failure");
    return 0;
}

int GetSkyDetails(const char* token, qxString& answer, qxString& error, SkyMetricSampleList& list) {
    answer.Clear();
    error.Clear();
    qxString base, url;
    GetCloudBaseUrl(kSkyApiUrlKey, kApiDefault, base);
    url.Sprintf("%s/observability/v2/metrics", base.GetText());
    qxHttpClient client;
    AddBearer(client, token);
    if (!client.Request(url.GetText(), "GET", "")) {
        error.Sprintf("GetSkyDetails: HTTP error. Response: %s", client.GetErrorText());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    answer.SetAs(client.GetResponse(), static_cast<int>(client.GetResponseLength()));
    // An error status is logged but does not end the call: the body still goes to the parser,
    // which skips lines that are no metrics. The log text is cut at 512 bytes.
    if (client.GetStatus() >= 400)
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "GetSkyDetails: HTTP status %ld. Response: %.512s",
                   client.GetStatus(), answer.GetText());
    return ParseSkyOSDetails(answer, error, list);
}

int ParseSkyOSDetails(const qxString& answer, qxString& error, SkyMetricSampleList& list) {
    const char* compileError = nullptr;
    int errorOffset = 0;
    pcre* code = RegexCompile(kMetricPattern, 0, &compileError, &errorOffset);
    if (!code) {
        error.Sprintf("ParseSkyOSDetails: Regex compilation failed: %s", compileError ? compileError : "");
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    const char* studyError = nullptr;
    // pcre_study may return null without an error when it has nothing to add, so extra is optional
    // and is tested before it is freed. Between here and the two frees at the end there is no
    // return.
    pcre_extra* extra = pcre_study(code, PCRE_STUDY_JIT_COMPILE, &studyError);

    const char* text = answer.GetText();
    const char* const textEnd = text + answer.GetLength();
    int vector[kRegexVectorSize];
    for (const char* line = text; line < textEnd;) {
        const char* eol = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(textEnd - line)));
        // The last line may lack a newline; it then ends with the text.
        if (!eol) eol = textEnd;
        const int length = static_cast<int>(eol - line);
        // The pattern is tried once per line, at the word before the line's first "{": an
        // unanchored search would try every position of a long line again and again.
        const char* brace = length > 0 ? static_cast<const char*>(memchr(line, '{', static_cast<size_t>(length))) : nullptr;
        // Walks back from the brace to the start of the name. If no word byte stands before the
        // brace, word stays equal to brace and the line is skipped without running the pattern.
        const char* word = brace;
        while (word && word > line && IsWordByte(word[-1])) --word;
        const int rc = (word && word < brace)
                           ? RegexExec(code, extra, line, length, static_cast<int>(word - line), PCRE_ANCHORED, vector,
                                       kRegexVectorSize)
                           : -1;
        // PCRE returns one more than the highest group set, so 4 means that labels, value and time
        // stamp were all found. Their offsets are the pairs vector[2..3], [4..5] and [6..7].
        if (rc >= 4) {
            std::unique_ptr<SkyMetricSample> sample(new SkyMetricSample());
            sample->metric.SetAs(line, static_cast<int>(brace - line));

            // Labels: key=value pairs split at the commas outside quotes.
            const char* p = line + vector[2];
            const char* const labelsEnd = line + vector[3];
            // For server_name="a,b",device="sda" the first piece ends at the second comma, because
            // the first one lies inside quotes. The pieces are server_name="a,b" and device="sda".
            while (p < labelsEnd) {
                const char* pieceEnd = p;
                int quoted = 0;
                for (; pieceEnd < labelsEnd; ++pieceEnd) {
                    // A backslash inside quotes takes the next byte with it, so an escaped quote
                    // does not end the quoted text. The bound keeps the extra step inside the
                    // labels.
                    if (*pieceEnd == '\\' && quoted && pieceEnd + 1 < labelsEnd) {
                        ++pieceEnd;
                    } else if (*pieceEnd == '"') {
                        quoted = !quoted;
                    } else if (*pieceEnd == ',' && !quoted) {
                        break;
                    }
                }
                // The first "=" divides key from value, so a value may contain more of them. A
                // piece without one is passed over.
                const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(pieceEnd - p)));
                if (eq) {
                    const char* key = p;
                    while (key < eq && (*key == ' ' || *key == '\t')) ++key;
                    const char* value = eq + 1;
                    const char* valueEnd = pieceEnd;
                    // One quote is taken off each end, if present. Escapes inside stay as written:
                    // "a\"b" is stored as a\"b.
                    if (value < valueEnd && (*value == '"' || *value == '\'')) ++value;
                    if (valueEnd > value && (valueEnd[-1] == '"' || valueEnd[-1] == '\'')) --valueEnd;
                    const size_t keyLen = static_cast<size_t>(eq - key);
                    qxString* field = nullptr;
                    // The length is compared before the bytes, so memcmp stays inside the key and
                    // a longer key with the same beginning does not match. Other labels leave
                    // field null and are dropped.
                    if (keyLen == 6 && memcmp(key, "device", 6) == 0)
                        field = &sample->device;
                    else if (keyLen == 9 && memcmp(key, "namespace", 9) == 0)
                        field = &sample->nameSpace;
                    else if (keyLen == 11 && memcmp(key, "server_name", 11) == 0)
                        field = &sample->serverName;
                    else if (keyLen == 12 && memcmp(key, "service_name", 12) == 0)
                        field = &sample->serviceName;
                    if (field) field->SetAs(value, static_cast<int>(valueEnd - value));
                }
                p = pieceEnd < labelsEnd ? pieceEnd + 1 : labelsEnd;
            }

            // The matched number ends at a blank, so strtod stops inside the line.
            sample->value = strtod(line + vector[4], nullptr);
            const char* stamp = line + vector[6];
            int stampLen = vector[7] - vector[6];
            // A stamp in milliseconds has 13 digits today: 1700000000123 becomes 1700000000. A
            // stamp of ten digits or fewer is kept whole.
            sample->timestamp.SetAs(stamp, stampLen > 10 ? 10 : stampLen);
            list.Add(std::move(sample));
        }
        line = eol + 1;
    }
    if (extra) pcre_free_study(extra);
    RegexFree(code);
    return 1;
}

int GetSkyMetricValue(const SkyMetricSampleList& list, const char* serviceSpec, const char* metricName,
                      qxString& value, qxString& message) {
    value.Clear();
    message.Clear();
    const std::vector<std::string> spec = SplitText(serviceSpec, '/');
    double sum = 0;
    // Records that a sample matched. The sum cannot tell this, since matching samples may well add
    // up to 0, which is a valid result.
    int added = 0;
    // A spec "ns/db1" gives "ns" and "db1"; further parts are ignored, and with fewer than two the
    // loop is skipped. Two matching samples of 1.5 and 2.25 give the text "3.750000".
    if (spec.size() >= 2 && metricName && strcmp(metricName, "mariadb_server_cpu") != 0) {
        for (size_t i = 0; i < list.Count(); ++i) {
            const SkyMetricSample& s = list.Get(i);
            if (s.metric.Compare(metricName) == 0 && s.nameSpace.Compare(spec[0].c_str()) == 0 &&
                s.serverName.Compare(spec[1].c_str()) == 0) {
                sum += s.value;
                added = 1;
            }
        }
    }
    if (!added) {
        message.SetAs("No data available");
        return 0;
    }
    value.Sprintf("%f", sum);
    return 1;
}

int ExtractArchive(const char* zipPath, const char* targetDir) {
    const int64_t cap = GetCloudSettingInt(kCloudArchiveMaxKey, kCloudArchiveMaxDefault);
    unzFile zip = unzOpen64(zipPath);
    if (!zip) return ExtractFailure(nullptr, "%s: not found\n", zipPath ? zipPath : "");
    unz_global_info64 global;
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return ExtractFailure(zip, "%s", "could not read file global info\n");
    const std::string base = targetDir ? targetDir : "";
    int64_t total = 0;
    std::unique_ptr<char[]> piece(new char[kCopyPiece]);
    int rc = unzGoToFirstFile(zip);
    while (rc == UNZ_OK) {
        unz_file_info64 info;
        char name[kZipNameMax + 1];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
            return ExtractFailure(zip, "%s", "could not read file info\n");
        // minizip writes no terminator when the name fills the buffer, so one is set before the
        // name is used as a string.
        name[kZipNameMax] = '\0';
        // The stored length must equal strlen: a name with a zero byte inside would otherwise be
        // checked and created under its shortened form.
        if (info.size_filename > kZipNameMax || strlen(name) != info.size_filename || !SafeEntryName(name))
            return ExtractFailure(zip, "ExtractArchive: refused entry name: %s\n", name);
        // Tests the size the entry declares before anything is written for it. With a cap of 100
        // and 70 bytes already unpacked, an entry of 40 is refused because 40 > 30.
        if (static_cast<int64_t>(info.uncompressed_size) > cap - total)
            return ExtractFailure(zip, "ExtractArchive: the archive unpacks to more than the allowed size: %s\n",
                                  zipPath);
        const std::string target = base + name;
        const size_t nameLen = strlen(name);
        // A name ending in "/" is a directory entry. The index is valid because SafeEntryName has
        // refused empty names.
        if (name[nameLen - 1] == '/') {
            qxString line;
            line.Sprintf("dir: %s\n", target.c_str());
            qxLogMsg(line.GetText());
            // MakeParents has already created the directory itself, as its name ends in "/". The
            // mkdir after it then meets EEXIST, which counts as success.
            if (!MakeParents(base, name) || (mkdir(target.c_str(), 0700) != 0 && errno != EEXIST))
                return ExtractFailure(zip, "could not create directory: %s", target.c_str());
        } else {
            if (info.flag & 1) return ExtractFailure(zip, "could not open file : %s\n", name);  // encrypted
            if (unzOpenCurrentFile(zip) != UNZ_OK) return ExtractFailure(zip, "could not open file : %s\n", name);
            int fd = -1;
            if (MakeParents(base, name))
                fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                unzCloseCurrentFile(zip);
                return ExtractFailure(zip, "could not open destination file: %s\n", target.c_str());
            }
            int n = 0;
            int failed = 0;
            // n is positive for data, 0 at the end of the entry and negative for a minizip error.
            // failed tells the loop's own two exits apart from these.
            while ((n = unzReadCurrentFile(zip, piece.get(), static_cast<unsigned>(kCopyPiece))) > 0) {
                total += n;
                // Counts the bytes that really come out, whatever size the entry declared. The
                // test comes before the write, so the files together never exceed the cap.
                if (total > cap) {
                    failed = 1;
                    break;
                }
                if (!WriteAll(fd, piece.get(), static_cast<size_t>(n))) {
                    failed = 2;
                    break;
                }
            }
            close(fd);
            // After a full read this also reports a checksum mismatch, so its result decides
            // whether the entry counts as good. It is kept until the loop's own failures have been
            // reported.
            const int closeRc = unzCloseCurrentFile(zip);
            if (failed == 1)
                return ExtractFailure(zip, "ExtractArchive: the archive unpacks to more than the allowed size: %s\n",
                                      zipPath);
            if (failed == 2) return ExtractFailure(zip, "could not write destination file: %s\n", target.c_str());
            if (n < 0 || closeRc != UNZ_OK) return ExtractFailure(zip, "error %d\n", n < 0 ? n : closeRc);
        }
        rc = unzGoToNextFile(zip);
    }
    // The loop stops at any code but UNZ_OK, and only the end-of-list code means that every entry
    // was visited.
    if (rc != UNZ_END_OF_LIST_OF_FILE) return ExtractFailure(zip, "%s", "could not read next file\n");
    unzClose(zip);
    return 0;
}

int GetFileContent(const char* serverContext, const char* token, qxString& content, qxString& error,
                   const char* logId, const char* logName) {
    error.Clear();
    // The unpacked log's name comes from the answer: it must stay a plain name in our directory.
    std::string context = serverContext ? serverContext : "";
    for (char& c : context)
        if (c == '/') c = '_';
    // Context "ns/db1" and log name "error.log" give "ns_db1_error.log", the entry expected in the
    // archive. Both names are checked before a request is sent.
    const std::string unpackedName = context + "_" + (logName ? logName : "");
    if (!IsPlainFileName(logName) || !IsPlainFileName(unpackedName.c_str())) {
        error.Sprintf("GetFileContent: Not a plain log file name: %s", logName ? logName : "");
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    // Declared before the download and the directory, so each return below passes through its
    // destructor.
    DownloadCleanup cleanup;
    qxString base, url;
    GetCloudBaseUrl(kSkyApiUrlKey, kApiDefault, base);
    url.Sprintf("%s/observability/v2/logs/archive?logIds=", base.GetText());
    // The id comes from the service's answer. Encoding keeps a character such as "&" or "#" in it
    // from changing the rest of the query.
    AppendPercentEncoded(logId, url);
    url.Add("&logFormat=raw");
    qxHttpClient client;
    AddBearer(client, token);
    client.AddHeader("Content-Type: application/json");
    if (!client.RequestToFile(url.GetText(), "GET", "", cleanup.Archive())) {
        error.Sprintf("GetFileContent: Failed to get file content: %s", client.GetErrorText());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    struct stat st;
    // The same cap bounds the zip file here and the unpacked total in ExtractArchive. A file that
    // cannot be examined ends in the same error.
    const int64_t cap = GetCloudSettingInt(kCloudArchiveMaxKey, kCloudArchiveMaxDefault);
    if (stat(cleanup.Archive(), &st) != 0 || static_cast<int64_t>(st.st_size) > cap) {
        error.Sprintf("GetFileContent: The archive is larger than the allowed size: %s", cleanup.Archive());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    std::string dir;
    if (!MakeExtractionDir(dir)) {
        error.SetAs("GetFileContent: Unable to create a private directory");
        qxLogError(kCloudLogSource, __LINE__, errno, nullptr, "%s", error.GetText());
        return 0;
    }
    // Handed over before unpacking starts, so that a half-unpacked archive is removed too.
    cleanup.SetDir(dir);
    // The slash is required because ExtractArchive joins directory and entry name directly;
    // without it the files would land beside the directory.
    const int extracted = ExtractArchive(cleanup.Archive(), (dir + "/").c_str());
    if (extracted != 0) {
        error.Sprintf("GetFileContent: Failed to get extract zip: %s\n, response: %d", cleanup.Archive(), extracted);
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    const std::string unpacked = dir + "/" + unpackedName;
    // Only the expected entry is read. Other entries of the archive go with the directory.
    if (!AppendFileBytes(unpacked.c_str(), content)) return 0;
    int removeError = 0;
    if (RemoveFile(unpacked.c_str(), &removeError) != 0) {
        qxLogError(kCloudLogSource, __LINE__, removeError, nullptr, "Unable to remove file: %s", unpacked.c_str());
        return 0;
    }
    if (RemoveFile(cleanup.Archive(), &removeError) != 0) {
        qxLogError(kCloudLogSource, __LINE__, removeError, nullptr, "Unable to remove file: %s", cleanup.Archive());
        return 0;
    }
    // The archive is gone, so the cleanup object must not try to remove it again.
    cleanup.Archive()[0] = '\0';
    return 1;
}

int CallSkyLogAPI(const char* serverContext, const char* token, const char* url, const char* body,
                  qxString& content, qxString& error) {
    error.Clear();
    qxHttpClient client;
    AddBearer(client, token);
    client.AddHeader("Content-Type: application/json");
    if (!client.Request(url, "POST", body)) {
        error.Sprintf("CallSkyLogAPI: Failed to get logs list: %s", client.GetErrorText());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "%s", error.GetText());
        return 0;
    }
    Json::Value root;
    std::string parseError;
    if (!ParseJson(client.GetResponse(), client.GetResponseLength(), root, parseError)) {
        error.SetAs(parseError.c_str());
        qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "CallSkyLogAPI: %s", error.GetText());
        return 0;
    }
    // The service's refusals: {"errors": {...}} or a list of such objects.
    if (const Json::Value* errors = Member(root, "errors")) {
        // A list is judged by its first object. An empty list is no object and is passed over, so
        // "errors": [] counts as no refusal.
        const Json::Value* first = errors->isArray() && !errors->empty() ? &(*errors)[0] : errors;
        if (first->isObject()) {
            std::string message;
            StringMember(*first, "message", message);
            error.SetAs(message.empty() ? "Unreadable error answer" : message.c_str());
            qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "CallSkyLogAPI: %s", error.GetText());
            return 0;
        }
    }
    const Json::Value* logs = Member(root, "logs");
    // An answer without a list of logs is a success with nothing to download.
    if (!logs || !logs->isArray()) return 1;
    for (const Json::Value& entry : *logs) {
        std::string id, name;
        StringMember(entry, "id", id);
        StringMember(entry, "name", name);
        // Download errors are kept apart from error, which stays empty for a list that was read.
        // One failed log does not stop the ones after it.
        qxString fileError;
        GetFileContent(serverContext, token, content, fileError, id.c_str(), name.c_str());
    }
    return 1;
}

int QuerySkyLogs(const char* token, const char* serverContext, const char* logType, const char* start,
                 const char* end, qxString& content, qxEvent* stop) {
    const int64_t now = CloudNow();
    qxString from, to;
    // "all" as start ignores end and takes the last 86400 seconds: at 1700000000 the window begins
    // at 1699913600. The time is read once, so both ends refer to the same moment.
    if (start && strcmp(start, "all") == 0) {
        MakeCloudTimeText(now, to);
        MakeCloudTimeText(now - 86400, from);
    } else {
        CloudWindowText(start, from);
        if (!end || strcmp(end, "all") == 0)
            MakeCloudTimeText(now, to);
        else
            CloudWindowText(end, to);
    }
    Json::Value body(Json::objectValue);
    // One page of ten, sorted by start time descending, so a call downloads at most the ten newest
    // logs of the window.
    body["limit"] = 10;
    body["offset"] = 0;
    body["fromDate"] = from.GetText();
    body["toDate"] = to.GetText();
    // append turns the new member into an array, giving "serverContext":["ns/db1"]. logType is
    // sent in the same form.
    body["serverContext"].append(serverContext ? serverContext : "");
    body["orderByField"] = "startTime";
    body["orderByDirection"] = "desc";
    body["logType"].append(logType ? logType : "");
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string bodyText = Json::writeString(writer, body);

    qxString base, url;
    GetCloudBaseUrl(kSkyApiUrlKey, kApiDefault, base);
    url.Sprintf("%s/observability/v2/logs/query", base.GetText());
    qxString error;
    for (int retry = 0;; ++retry) {
        const unsigned before = content.GetLength();
        if (CallSkyLogAPI(serverContext, token, url.GetText(), bodyText.c_str(), content, error)) return 1;
        // Takes back whatever the failed attempt added, so a repeated request cannot leave text
        // twice and the caller's earlier content stays.
        if (content.GetLength() != before) content.RemoveFromEnd(content.GetLength() - before);
        if (!strstr(error.GetText(), kQuotaText)) return 0;
        // retry is 0 for the first request, so at most kCloudQuotaRetries + 1 requests are sent.
        // The test stands before the wait, so no wait follows the last refusal.
        if (retry >= kCloudQuotaRetries) {
            qxLogError(kCloudLogSource, __LINE__, -1, nullptr, "QuerySkyLogs: Still refused for the quota after %d retries",
                       kCloudQuotaRetries);
            return 0;
        }
        if (!CloudQuotaWait(stop)) return 0;
    }
}
