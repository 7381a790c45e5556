/*
 * Turns line-based text into ordered name/value pairs, and supplies the steps for storing such
 * data: integer parsing, directory listing, digesting, running SQL and writing a make rule.
 * ReadFields fills a Fields list that FindField then searches, while text built up by AddCanonical
 * can go to Md5Hex, where the order of the pieces changes the digest. No state is kept between
 * calls; failures come back as false, with a message where the function takes an error string.
 */
#include "tools/deffile/deffile.h"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace deffile {

namespace {

std::string TrimRight(const std::string& s) {
    size_t end = s.size();
    while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r')) --end;
    return s.substr(0, end);
}

std::string TrimLeft(const std::string& s) {
    size_t start = 0;
    while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
    return s.substr(start);
}

std::string DepEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == ' ' || c == '#' || c == '\\') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

}  // namespace

bool ReadFields(const std::string& path, Fields& fields, std::string& error) {
    // After a failure the list still holds the fields read before the bad line.
    fields.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Trimming first drops the "\r" of CRLF files and makes a line of blanks count as empty,
        // not as a continuation.
        line = TrimRight(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == ' ' || line[0] == '\t') {
            if (fields.empty()) {
                error = path + ":" + std::to_string(number) + ": continuation without a field";
                return false;
            }
            std::string& value = fields.back().second;
            if (!value.empty()) value += ' ';
            value += TrimLeft(line);
            continue;
        }
        // Only the first colon separates, so "a: b:c" gives the name "a" and the value "b:c".
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            error = path + ":" + std::to_string(number) + ": expected \"name: value\"";
            return false;
        }
        fields.emplace_back(TrimRight(line.substr(0, colon)), TrimLeft(line.substr(colon + 1)));
    }
    return true;
}

// The pointer refers into fields and is valid only until that list is changed or destroyed.
const std::string* FindField(const Fields& fields, const std::string& name) {
    for (const auto& f : fields)
        if (f.first == name) return &f.second;
    return nullptr;
}

bool ParseInt(const std::string& text, long long& value) {
    // At most 18 characters, sign included, keeps the number within long long, so std::stoll
    // cannot throw for range.
    if (text.empty() || text.size() > 18) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return false;
    value = std::stoll(text);
    return true;
}

bool ListFiles(const std::string& dir, const std::string& suffix, std::vector<std::string>& paths,
               std::string& error) {
    paths.clear();
    DIR* d = opendir(dir.c_str());
    if (!d) {
        error = dir + ": cannot open the directory";
        return false;
    }
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // A name no longer than the suffix is dropped, which also keeps the subtraction below from
        // wrapping around.
        if (name.empty() || name[0] == '.' || name.size() <= suffix.size()) continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        std::string path = dir + "/" + name;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file is listed too.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) paths.push_back(path);
    }
    closedir(d);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(paths.begin(), paths.end());
    return true;
}

// Label "id" with value "a b" appends "id 3 a b" and a newline.
void AddCanonical(std::string& text, const std::string& label, const std::string& value) {
    text += label;
    text += ' ';
    text += std::to_string(value.size());
    text += ' ';
    text += value;
    text += '\n';
}

std::string Md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: byte 0x3f becomes "3f".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

bool Exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // The text is copied before SQLite's buffer is freed; freeing null does nothing.
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

bool WriteDepfile(const std::string& depfile, const std::string& output,
                  const std::vector<std::string>& deps) {
    std::string tmp = depfile + ".tmp";
    {
        // The inner block closes the stream before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << DepEscape(output) << ":";
        for (const std::string& d : deps) out << " \\\n  " << DepEscape(d);
        out << "\n";
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), depfile.c_str()) == 0;
}

}  // namespace deffile
