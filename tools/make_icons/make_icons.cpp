// Build-time tool: turns the one source image of the program's icon into the
// files the configuration, the desktop and the window need.
//
//   make_icons SOURCE.png OUT_DIR
//
// writes OUT_DIR/32x32.png, 128x128.png, 256x256.png, 512x512.png, icon.ico
// (PNG entries), icon.icns (PNG entries) and default_window_icon.cpp (the
// RGBA window icon as byte arrays in the sizes a desktop asks for, 16 to 256
// pixels, which the window offers where no icon theme has the program's
// icon: scaled here, from the large source, they cost the program neither
// start-up time nor heap).
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Pixels are stored row by row from the top, four bytes each in the order R, G, B, A with no
// padding, so pixel (x, y) starts at (y * width + x) * 4. Colour is not premultiplied by alpha.
// The PNG functions and the scaler all rely on this layout.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Returns false if the file can't be opened or decoded. The dimensions are set before the pixels
// are decoded, so after a failure the contents of out must not be used.
bool read_png(const std::string& path, Image& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
    // Asks libpng to convert whatever the file holds to 8-bit RGBA. This has to come before
    // PNG_IMAGE_SIZE, which computes the buffer size from the format.
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) != 0;
}

// Returns an empty string on failure, which main tests for before writing the file.
std::string encode_png(const Image& in) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = in.width;
    image.height = in.height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the number of bytes needed; the second call does the
    // writing. A row stride of 0 means tightly packed rows.
    if (png_image_write_to_memory(&image, nullptr, &size, 0, in.rgba.data(), 0, nullptr) == 0) return {};
    std::string bytes(size, '\0');
    if (png_image_write_to_memory(&image, bytes.data(), &size, 0, in.rgba.data(), 0, nullptr) == 0) return {};
    bytes.resize(size);
    return bytes;
}

// Area-averaged downscale with premultiplied alpha, so edges stay clean.
Image scaled(const Image& in, std::uint32_t size) {
    Image out{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
    // Source pixels per output pixel. Going from 512 to 24 gives 21.33, so output column 0
    // averages source columns 0 to 20 and column 1 averages 21 to 41.
    const double sx = static_cast<double>(in.width) / size;
    const double sy = static_cast<double>(in.height) / size;
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            double sum[4] = {0, 0, 0, 0};
            double weight = 0;
            // The end of one range is computed like the start of the next, so neighbouring boxes
            // neither overlap nor leave gaps when shrinking. The max keeps a box at least one
            // pixel wide.
            const auto x0 = static_cast<std::uint32_t>(x * sx),
                       x1 = std::max(x0 + 1, static_cast<std::uint32_t>((x + 1) * sx));
            const auto y0 = static_cast<std::uint32_t>(y * sy),
                       y1 = std::max(y0 + 1, static_cast<std::uint32_t>((y + 1) * sy));
            for (std::uint32_t v = y0; v < y1 && v < in.height; ++v) {
                for (std::uint32_t u = x0; u < x1 && u < in.width; ++u) {
                    const std::uint8_t* p = &in.rgba[(static_cast<std::size_t>(v) * in.width + u) * 4];
                    const double a = p[3] / 255.0;
                    sum[0] += p[0] * a;
                    sum[1] += p[1] * a;
                    sum[2] += p[2] * a;
                    sum[3] += a;
                    weight += 1;
                }
            }
            std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            // Alpha is averaged over all pixels in the box, but colour is divided by the alpha
            // sum, which undoes the premultiplication. One opaque red and one transparent pixel
            // give red 255 with alpha 128, not a darkened red. A fully transparent box becomes all
            // zeros, avoiding a division by zero.
            const double alpha = weight > 0 ? sum[3] / weight : 0;
            for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>(sum[3] > 0 ? sum[c] / sum[3] + 0.5 : 0);
            q[3] = static_cast<std::uint8_t>(alpha * 255 + 0.5);
        }
    }
    return out;
}

// Appends the lowest bytes of value, least significant first: 54 in 4 bytes becomes 36 00 00 00 in
// hexadecimal.
void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
// ICNS lengths are big-endian and always four bytes: 1008 becomes 00 00 03 F0 in hexadecimal.
void put_be(std::string& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// ICO with PNG entries (Windows Vista and later read them).
std::string ico(const std::vector<std::pair<std::uint32_t, std::string>>& pngs) {
    std::string out;
    put_le(out, 0, 2);
    put_le(out, 1, 2);
    put_le(out, static_cast<std::uint32_t>(pngs.size()), 2);
    // Image data starts after the 6-byte header and one 16-byte directory entry per image, so at
    // byte 54 for three images. Each entry then advances the offset by its PNG's size.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(pngs.size());
    for (const auto& [size, png] : pngs) {
        // Width and height have one byte each, and 0 stands for 256.
        out.push_back(static_cast<char>(size >= 256 ? 0 : size));
        out.push_back(static_cast<char>(size >= 256 ? 0 : size));
        put_le(out, 0, 2);  // no palette, reserved
        put_le(out, 1, 2);  // planes
        put_le(out, 32, 2);
        put_le(out, static_cast<std::uint32_t>(png.size()), 4);
        put_le(out, offset, 4);
        offset += static_cast<std::uint32_t>(png.size());
    }
    // The data must follow in directory order, or the offsets written above would point at the
    // wrong images.
    for (const auto& entry : pngs) out += entry.second;
    return out;
}

// ICNS with PNG entries: ic07 128, ic08 256, ic09 512.
std::string icns(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body;
    for (const auto& [type, png] : entries) {
        body += type;
        // An entry's length includes its own 8 bytes of type and length, so a PNG of 1000 bytes is
        // recorded as 1008. The type must be exactly four characters.
        put_be(body, static_cast<std::uint32_t>(png.size() + 8));
        body += png;
    }
    std::string out = "icns";
    put_be(out, static_cast<std::uint32_t>(body.size() + 8));
    return out + body;
}

// Replaces an existing file but doesn't create directories, so OUT_DIR must already exist. A
// failed open leaves the stream in a failed state, which the final test reports too.
bool write(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// Builds C++ source with one array per image and a function listing them in the given order.
// Arrays are named by width alone, so two images of equal width would define the same name twice.
std::string window_icon_source(const std::vector<Image>& sizes) {
    std::ostringstream out;
    out << "// Generated by tools/make_icons from icons/icon-source.png.\n"
           "#include \"main/internal/app_icon.hpp\"\n\n"
           "namespace quon_lumora::main {\n\nnamespace {\n";
    for (const Image& icon : sizes) {
        out << "const std::uint8_t window_icon_" << icon.width << "[] = {";
        for (std::size_t i = 0; i < icon.rgba.size(); ++i) {
            if (i % 16 == 0) out << "\n    ";
            // Without the cast the stream would print the byte as a character instead of a number.
            out << static_cast<unsigned>(icon.rgba[i]) << ",";
        }
        out << "\n};\n";
    }
    out << "}  // namespace\n\n"
           "std::vector<platform::EmbeddedRgbaImage> default_window_icon() {\n"
           "    return {\n";
    for (const Image& icon : sizes) {
        out << "        {window_icon_" << icon.width << ", " << icon.width << ", " << icon.height << "},\n";
    }
    out << "    };\n}\n\n}  // namespace quon_lumora::main\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_icons SOURCE.png OUT_DIR\n";
        return 2;
    }
    Image source;
    // The minimum of 512 matches the largest size produced below, so no icon is ever enlarged. The
    // scaler always returns a square, so a source of another shape would be distorted.
    if (!read_png(argv[1], source) || source.width < 512 || source.width != source.height) {
        std::cerr << "make_icons: the source must be a square PNG of at least 512x512\n";
        return 1;
    }
    const std::string dir = argv[2];
    std::vector<std::pair<std::uint32_t, std::string>> pngs;
    // The order matters: the container files below pick their images from pngs by index, 0 for 32
    // up to 3 for 512.
    for (std::uint32_t size : {32u, 128u, 256u, 512u}) {
        std::string png = encode_png(scaled(source, size));
        if (png.empty() || !write(dir + "/" + std::to_string(size) + "x" + std::to_string(size) + ".png", png)) {
            std::cerr << "make_icons: could not write the " << size << " pixel icon\n";
            return 1;
        }
        pngs.emplace_back(size, std::move(png));
    }
    std::vector<Image> window_icon;
    for (std::uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) window_icon.push_back(scaled(source, size));
    // The 512 image stays out of the ICO, whose one-byte size fields can't express it. The chain
    // stops at the first file that fails, leaving those already written in place.
    const bool ok = write(dir + "/icon.ico", ico({pngs[0], pngs[1], pngs[2]})) &&
                    write(dir + "/icon.icns",
                          icns({{"ic07", pngs[1].second}, {"ic08", pngs[2].second}, {"ic09", pngs[3].second}})) &&
                    write(dir + "/default_window_icon.cpp", window_icon_source(window_icon));
    if (!ok) {
        std::cerr << "make_icons: could not write the icon files\n";
        return 1;
    }
    return 0;
}
