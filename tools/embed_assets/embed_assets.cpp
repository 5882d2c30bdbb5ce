// Build-time tool: turns the web interface's directory into the asset table
// of the executable. Every file becomes one key ("/" + its relative path);
// files with identical content share one raw brotli stream; every ".js" and
// ".mjs" file contributes "'sha256-BASE64'" to the script-hash list; HTML
// pages get the hashes of their own inline scripts and styles.
//
//   embed_assets INPUT_DIR OUTPUT_CPP
//
// The output is rewritten only when it changes.
#include "asset_quality.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    std::string content;
};

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string base64(const unsigned char* data, std::size_t size) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        unsigned v = data[i] << 16;
        if (i + 1 < size) v |= data[i + 1] << 8;
        if (i + 2 < size) v |= data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < size ? alphabet[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < size ? alphabet[v & 63] : '=');
    }
    return out;
}

bool sha256_source(const std::string& content, std::string& out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr) != 1) return false;
    out = "'sha256-" + base64(digest, length) + "'";
    return true;
}

bool compress(const std::string& content, std::string& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
    if (size == 0) size = content.size() + 1024;
    out.resize(size);
    if (BrotliEncoderCompress(quon_lumora::embedded_assets::brotli_quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              content.size(), reinterpret_cast<const uint8_t*>(content.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_TRUE) {
        return false;
    }
    out.resize(size);
    return true;
}

bool ends_with_ci(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The bodies of inline <script> (without src) and <style> elements of a page.
std::vector<std::string> inline_blocks(const std::string& html) {
    std::vector<std::string> blocks;
    const std::string low = lower(html);
    for (const std::string tag : {"script", "style"}) {
        std::size_t pos = 0;
        while ((pos = low.find("<" + tag, pos)) != std::string::npos) {
            std::size_t open_end = low.find('>', pos);
            if (open_end == std::string::npos) break;
            std::string attributes = low.substr(pos, open_end - pos);
            std::size_t close = low.find("</" + tag, open_end);
            if (close == std::string::npos) break;
            const bool external = tag == "script" && attributes.find(" src") != std::string::npos;
            std::string body = html.substr(open_end + 1, close - open_end - 1);
            if (!external && !body.empty()) blocks.push_back(body);
            pos = close;
        }
    }
    return blocks;
}

std::string escape_key(const std::string& key) {
    std::string out;
    for (unsigned char c : key) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x\"\"", c);
            out += buffer;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: embed_assets INPUT_DIR OUTPUT_CPP\n");
        return 2;
    }
    const fs::path input = argv[1];
    const fs::path output = argv[2];

    std::vector<File> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(input, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        File file;
        file.key = "/" + fs::relative(it->path(), input).generic_string();
        if (!read_file(it->path(), file.content)) {
            std::fprintf(stderr, "embed_assets: cannot read %s\n", it->path().c_str());
            return 1;
        }
        files.push_back(std::move(file));
    }
    if (ec) {
        std::fprintf(stderr, "embed_assets: cannot walk %s: %s\n", input.c_str(), ec.message().c_str());
        return 1;
    }
    std::ranges::sort(files, {}, &File::key);

    std::map<std::string, std::size_t> stream_of_content;
    std::vector<std::string> streams;
    std::vector<std::size_t> entry_stream;
    std::vector<std::string> script_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const auto& file : files) {
        auto [it, inserted] = stream_of_content.try_emplace(file.content, streams.size());
        if (inserted) {
            std::string compressed;
            if (!compress(file.content, compressed)) {
                std::fprintf(stderr, "embed_assets: cannot compress %s\n", file.key.c_str());
                return 1;
            }
            streams.push_back(std::move(compressed));
        }
        entry_stream.push_back(it->second);
        if (ends_with_ci(file.key, ".js") || ends_with_ci(file.key, ".mjs")) {
            std::string source;
            if (!sha256_source(file.content, source)) return 1;
            script_hashes.push_back(std::move(source));
        }
        if (ends_with_ci(file.key, ".html")) {
            std::vector<std::string> hashes;
            for (const auto& block : inline_blocks(file.content)) {
                std::string source;
                if (!sha256_source(block, source)) return 1;
                hashes.push_back(std::move(source));
            }
            pages.emplace_back(file.key, std::move(hashes));
        }
    }

    std::ostringstream out;
    out << "// Generated by tools/embed_assets from the web interface. Do not edit.\n"
           "#include \"main/assets.hpp\"\n\n"
           "namespace quon_lumora::main {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < streams.size(); ++i) {
        out << "const unsigned char stream_" << i << "[] = {";
        for (std::size_t k = 0; k < streams[i].size(); ++k) {
            if (k % 24 == 0) out << "\n   ";
            out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(streams[i][k])) << ',';
        }
        out << "\n};\n";
    }
    out << "\nconst EmbeddedStream streams[] = {\n";
    for (std::size_t i = 0; i < streams.size(); ++i) {
        out << "    {stream_" << i << ", " << streams[i].size() << "},\n";
    }
    out << "};\n\nconst EmbeddedEntry entries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {\"" << escape_key(files[i].key) << "\", " << entry_stream[i] << "},\n";
    }
    out << "};\n\nconst std::string_view script_hashes[] = {\n";
    for (const auto& hash : script_hashes) out << "    \"" << hash << "\",\n";
    if (script_hashes.empty()) out << "    \"\",\n";
    out << "};\n\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        out << "const std::string_view page_hashes_" << i << "[] = {";
        for (const auto& hash : pages[i].second) out << "\"" << hash << "\", ";
        if (pages[i].second.empty()) out << "\"\"";
        out << "};\n";
    }
    out << "\nconst EmbeddedPage pages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        out << "    {\"" << escape_key(pages[i].first) << "\", std::span<const std::string_view>(page_hashes_" << i
            << ", " << pages[i].second.size() << ")},\n";
    }
    if (pages.empty()) out << "    {\"\", {}},\n";
    out << "};\n\nconst EmbeddedAssetTable table{\n"
        << "    std::span<const EmbeddedEntry>(entries, " << files.size() << "),\n"
        << "    std::span<const EmbeddedStream>(streams, " << streams.size() << "),\n"
        << "    std::span<const std::string_view>(script_hashes, " << script_hashes.size() << "),\n"
        << "    std::span<const EmbeddedPage>(pages, " << pages.size() << "),\n"
        << "};\n\n}  // namespace\n\n"
           "const EmbeddedAssetTable& embedded_asset_table() { return table; }\n\n"
           "}  // namespace quon_lumora::main\n";

    const std::string text = out.str();
    std::string existing;
    if (read_file(output, existing) && existing == text) {
        // Unchanged: only mark it current, so the build does not ask again.
        fs::last_write_time(output, fs::file_time_type::clock::now(), ec);
        return 0;
    }
    fs::create_directories(output.parent_path(), ec);
    const fs::path temp = output.string() + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) {
            std::fprintf(stderr, "embed_assets: cannot write %s\n", temp.c_str());
            return 1;
        }
    }
    fs::rename(temp, output, ec);
    if (ec) {
        std::fprintf(stderr, "embed_assets: cannot write %s: %s\n", output.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}
