/*
 * Turns JPEG, PNG and GIF bytes into RGBA pixels, writes pixels back as JPEG or PNG, and makes
 * turned, scaled and cropped copies. Image::decode picks a decoder by the leading bytes; the
 * decoder checks the stated dimensions before it allocates the pixels, charges its work to a
 * ProcessorBudget, and reports failure through fail with a null result. The JPEG and PNG code
 * leaves a failing library call by longjmp, while the GIF code checks return values. Pixels lie
 * row by row in stored order; orientation_ and scale_ say how to show them, and upright is what
 * really moves them. Images loaded by name share one cache guarded by namedMutex.
 */
#include "platform/ui/Image.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessorBudget.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace quillan::ui {

using foundation::Data;
using foundation::Error;

namespace {
// A null error means the caller does not want the reason; the null or empty result still tells it
// of the failure.
void fail(Error* error, int code, const std::string& description) {
    if (error) *error = Error::withDescription(kImageErrorDomain, code, description);
}

// Empty pictures count as too large, so one test refuses both. The caller's limit can lower
// kMaxImagePixels but not raise it, and the product is taken in 64 bits so that two 32-bit
// dimensions cannot wrap round.
bool tooLarge(std::uint64_t w, std::uint64_t h, std::uint64_t maxPixels = kMaxImagePixels) {
    return w == 0 || h == 0 || w * h > std::min(maxPixels, kMaxImagePixels);
}

// What the decoders charge to their clock: a row by its pixels, a read of input by its bytes (the
// libraries are reached only through the reads they ask for, so each gives them a bounded piece).
std::size_t rowSteps(std::uint64_t pixels) { return 1 + static_cast<std::size_t>(pixels / 64); }
// The added 1 makes even an empty or tiny read cost something; a full 4096-byte piece costs 1 + 16
// = 17 steps.
std::size_t inputSteps(std::size_t bytes) { return 1 + bytes / 256; }

// Running out of time is reported under the same code as too many pixels, not as corrupt data, so
// callers can tell it from a damaged file.
void failForTime(Error* error, const char* format) {
    fail(error, kImageErrorTooLarge,
         foundation::stringWithFormat("The %s image took more than %g s of processing to decode.", format,
                                      Image::kDecodingTimeLimit));
}
} // namespace

// Negative dimensions become 0, and a scale that is not above 0 becomes 1, so size() can divide by
// it.
Image::Image(int w, int h, std::vector<std::uint8_t> rgba, ImageOrientation orientation, double scale)
    : width_(std::max(0, w)), height_(std::max(0, h)), rgba_(std::move(rgba)), orientation_(orientation),
      scale_(scale > 0 ? scale : 1.0) {
    // Keeps the rule the pixel loops index by: rgba_ holds exactly width_ * height_ * 4 bytes.
    // Short input is padded with transparent black and long input is cut; a 2x2 image given 12
    // bytes gets a fourth pixel of 0, 0, 0, 0.
    rgba_.resize(static_cast<std::size_t>(width_) * height_ * 4, 0);
}

// The buffer is sized from the clamped dimensions, so a negative width or height gives an empty
// image and the loop does not run.
std::shared_ptr<Image> Image::filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(std::max(0, w)) * std::max(0, h) * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
    return std::make_shared<Image>(w, h, std::move(px));
}

// The size in points as shown, not as stored: 400x200 pixels at scale 2 are 200x100 points, and an
// orientation of Right makes that 100x200.
Size Image::size() const {
    double w = width_ / scale_, h = height_ / scale_;
    return orientationIsTransposed(orientation_) ? Size{h, w} : Size{w, h};
}

// Looks at the alpha byte of each pixel until one is not 255. An opaque image is therefore scanned
// to its end on each call, and an empty one has no alpha.
bool Image::hasAlpha() const {
    for (std::size_t i = 3; i < rgba_.size(); i += 4)
        if (rgba_[i] != 255) return true;
    return false;
}

// Coordinates are those of the stored pixels, before orientation. The result is packed as
// 0xRRGGBBAA, so opaque red is 0xFF0000FF; outside the image it is 0, the same value as a
// transparent black pixel.
std::uint32_t Image::pixelAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    const std::uint8_t* p = &rgba_[(static_cast<std::size_t>(y) * width_ + x) * 4];
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::string Image::description() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "<Image %dx%d orientation %d scale %g>", width_, height_,
                  static_cast<int>(orientation_), scale_);
    return buf;
}

// The length is tested before any byte is read, so short or empty input falls through to the empty
// string. A match says only how the data begins; the decoders still have to find the rest well
// formed.
std::string Image::formatOf(const std::uint8_t* b, std::size_t n) {
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "jpeg";
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return "png";
    if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) return "gif";
    return "";
}

// The format comes from the bytes and not from a file name or type, so a PNG named .jpg still
// decodes. maxPixels is handed on to the decoder, which applies it once it knows the dimensions.
std::shared_ptr<Image> Image::decode(const Data& bytes, Error* error, std::uint64_t maxPixels) {
    std::string format = formatOf(bytes.data(), bytes.size());
    if (format == "jpeg") return decodeJPEG(bytes.data(), bytes.size(), error, maxPixels);
    if (format == "png") return decodePNG(bytes.data(), bytes.size(), error, maxPixels);
    if (format == "gif") return decodeGIF(bytes.data(), bytes.size(), error, maxPixels);
    fail(error, kImageErrorUnknownFormat, "The data is not a JPEG, PNG or GIF image.");
    return nullptr;
}

// For callers that need no reason: null covers an unknown format, corrupt data and a picture that
// is too large alike.
std::shared_ptr<Image> Image::imageWithData(const Data& bytes) { return decode(bytes, nullptr); }

std::optional<Data> readFileBytes(const std::string& path) {
    return foundation::FileManager::defaultManager().contentsAtPath(path);
}

// Null when the file cannot be read or does not decode. The image is named by the last path
// component, so "/a/b.png" gives "b.png", and a path without a slash is used whole.
std::shared_ptr<Image> Image::imageWithContentsOfFile(const std::string& path) {
    auto bytes = readFileBytes(path);
    if (!bytes) return nullptr;
    auto image = decode(*bytes, nullptr);
    if (image) {
        auto slash = path.find_last_of('/');
        image->setName(slash == std::string::npos ? path : path.substr(slash + 1));
    }
    return image;
}

namespace {
// Guards the map returned by namedCache. That function hands out a bare reference and takes no
// lock itself, so callers must hold this mutex for as long as they use the map or an iterator into
// it.
std::mutex namedMutex;
std::map<std::string, std::shared_ptr<Image>>& namedCache() {
    static std::map<std::string, std::shared_ptr<Image>> cache;
    return cache;
}
} // namespace

// Looks in the cache, then loads from the bundle directory. Callers that ask for the same name
// share one Image object, so a change made to it shows to all of them. Failures are not cached, so
// a later call tries the disk again.
std::shared_ptr<Image> Image::imageNamed(const std::string& name) {
    if (name.empty()) return nullptr;
    {
        // The lock covers the lookup alone; reading and decoding go on without it so that a slow
        // file does not hold up other names. Two threads may thus load the same name at once, and
        // the later one replaces the entry while the first image stays valid for its holder.
        std::lock_guard lock(namedMutex);
        auto it = namedCache().find(name);
        if (it != namedCache().end()) return it->second;
    }
    std::string relative = name;
    // Leading slashes are dropped so the name is joined as a relative one. For a name of slashes
    // only, the search returns npos and std::min turns that into the full length, which empties
    // the string.
    relative.erase(0, std::min(relative.find_first_not_of('/'), relative.size()));
    std::string path = foundation::stringByAppendingPathComponent(foundation::bundleDirectory(), relative);
    std::shared_ptr<Image> image;
    if (foundation::FileManager::defaultManager().fileExistsAtPath(path)) image = imageWithContentsOfFile(path);
    // A name without an extension is tried as it stands first and then with ".png", so "icon"
    // finds icon.png. This also runs when the plain file exists but does not decode.
    if (!image && foundation::pathExtension(relative).empty())
        image = imageWithContentsOfFile(path + ".png");
    if (!image) return nullptr;
    std::lock_guard lock(namedMutex);
    // The key is the name as the caller gave it, not the trimmed path, because the lookup above
    // uses the same spelling.
    namedCache()[name] = image;
    return image;
}

// Drops the cache's own references; images still held elsewhere live on, and the next imageNamed
// reads the file again.
void Image::clearNamedImageCache() {
    std::lock_guard lock(namedMutex);
    namedCache().clear();
}

// ---- JPEG ----

namespace {
// mgr must stay the first member: the library knows only the jpeg_error_mgr, and the callbacks
// cast that pointer back to JpegError. budget stays null when encoding, so chargeJpeg is for
// decoding only.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    foundation::ProcessorBudget* budget = nullptr;
};

// Charges the decode's clock; once it has run out, the decode is given up where it stands.
void chargeJpeg(j_common_ptr cinfo, std::size_t steps) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    // longjmp runs no destructors, so the functions between here and decodeJPEG must not hold
    // objects that need one. The jump is valid only while decodeJPEG is running and after its
    // setjmp.
    if (err->budget->spend(steps)) std::longjmp(err->jump, 1);
}

// The input, given to the library a bounded piece at a time, so that the markers it reads between
// two pieces (a comment, a table) cost it no more than a piece's worth before its clock is charged.
constexpr std::size_t kJpegSourcePiece = 4096;

// As with JpegError, mgr comes first so that cinfo->src can be cast back. offset counts the bytes
// already handed to the library, including those it has not yet consumed from the current piece.
struct JpegSource {
    jpeg_source_mgr mgr;
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

// Nothing to set up: the source starts zeroed, so its buffer is empty and the library's first read
// goes to jpegFillInput.
void jpegInitSource(j_decompress_ptr) {}
void jpegTermSource(j_decompress_ptr) {}

boolean jpegFillInput(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    static const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};
    if (src->offset >= src->size) {
        // As the library's own memory source: the end of the data is a warning (which ends the
        // decode here), and an end-of-image marker stands in for what is missing.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->mgr.next_input_byte = kEndOfImage;
        src->mgr.bytes_in_buffer = 2;
        return TRUE;
    }
    // The library reads straight from the caller's bytes, without a copy, so they must outlive the
    // decode. 10000 bytes arrive as pieces of 4096, 4096 and 1808.
    const std::size_t piece = std::min(kJpegSourcePiece, src->size - src->offset);
    chargeJpeg(reinterpret_cast<j_common_ptr>(cinfo), inputSteps(piece));
    src->mgr.next_input_byte = src->data + src->offset;
    src->mgr.bytes_in_buffer = piece;
    src->offset += piece;
    return TRUE;
}

// The library calls this to pass over data it does not need, such as an unknown marker's body. A
// skip that ends within the current piece only moves the pointer; a longer one moves offset and
// fetches a new piece.
void jpegSkipInput(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    if (count <= 0) return;
    chargeJpeg(reinterpret_cast<j_common_ptr>(cinfo), 1);
    auto bytes = static_cast<std::size_t>(count);
    if (bytes <= src->mgr.bytes_in_buffer) {
        src->mgr.next_input_byte += bytes;
        src->mgr.bytes_in_buffer -= bytes;
        return;
    }
    // Past the piece: what is skipped is never handed over.
    bytes -= src->mgr.bytes_in_buffer;
    // offset already stands at the end of the current piece, so only the rest of the skip is
    // added: with 100 bytes left of the piece and 5000 to skip, it moves by 4900. The cap keeps it
    // from passing size, on which the subtraction in jpegFillInput relies.
    src->offset += std::min(bytes, src->size - src->offset);
    src->mgr.bytes_in_buffer = 0;
    jpegFillInput(cinfo);
}

// The library requires that error_exit does not return. The message is formatted before the jump
// because the cleanup after it destroys the cinfo that holds its parameters.
void jpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings (corrupt or truncated data that the library would paper over) end the decode too.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
    // Negative levels are warnings; levels from 0 up are trace messages and are dropped, so
    // nothing is printed.
    if (level < 0) jpegErrorExit(cinfo);
}

// Each scan of a progressive JPEG passes over every block of the picture's components, and a scan
// that refines one coefficient a bit takes a few bytes: a few kilobytes of scans over a picture
// within the pixel cap cost the decoder seconds (704 scans of a 4-megapixel grey picture took it
// 0.6 s), on whatever thread decodes it. A real picture has a few dozen at most.
constexpr int kMaximumJPEGScans = 100;

void limitScans(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    // The library calls this as its progress monitor, also while it absorbs a progressive file's
    // scans before the first row comes out, a time when the row loop in decodeJPEG charges
    // nothing.
    chargeJpeg(cinfo, 1);
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaximumJPEGScans) return;
    // The text is written by hand because this stop is not one of the library's own errors;
    // decodeJPEG puts it after "The JPEG data is corrupt: ".
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "it has more than %d scans, more than a picture needs",
                  kMaximumJPEGScans);
    std::longjmp(err->jump, 1);
}
} // namespace

// Gives opaque RGBA in stored order. Every failure inside the library, including a warning or a
// spent budget, comes back through the setjmp below, which frees the decoder and returns null.
std::shared_ptr<Image> Image::decodeJPEG(const std::uint8_t* bytes, std::size_t size, Error* error, std::uint64_t maxPixels) {
    if (!bytes || size < 4 || size > 0xFFFFFFFFu) {
        fail(error, kImageErrorCorrupt, "The JPEG data is empty or truncated.");
        return nullptr;
    }
    jpeg_decompress_struct cinfo;
    JpegError jerr;
    // Zeroed first so that jpeg_destroy_decompress finds no memory manager to free if creating the
    // decoder itself fails and jumps.
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&jerr.mgr);
    jerr.mgr.error_exit = jpegErrorExit;
    jerr.mgr.emit_message = jpegEmitMessage;
    jerr.message[0] = 0;
    // Everything the jump may skip lives outside this frame's automatic variables.
    auto pixels = std::make_unique<std::vector<std::uint8_t>>();
    auto row = std::make_unique<std::vector<std::uint8_t>>();
    // On the heap, as what the jump may skip: whether it ran out is read after the jump.
    const auto budget = std::make_unique<foundation::ProcessorBudget>(kDecodingTimeLimit);
    jerr.budget = budget.get();
    // setjmp returns 0 on the first pass and 1 when a callback jumps back here. It must come
    // before the first library call that can fail, and the unique_ptrs above must not be reseated
    // after it, since they are used or destroyed after the jump.
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&cinfo);
        if (budget->exhausted()) failForTime(error, "JPEG");
        else fail(error, kImageErrorCorrupt, std::string("The JPEG data is corrupt: ") + jerr.message);
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_progress_mgr progress{};
    progress.progress_monitor = limitScans;
    // Set after jpeg_create_decompress, as that call clears the structure apart from the error
    // manager; progress and src would be lost if set earlier.
    cinfo.progress = &progress;
    JpegSource source{};
    source.mgr.init_source = jpegInitSource;
    source.mgr.fill_input_buffer = jpegFillInput;
    source.mgr.skip_input_data = jpegSkipInput;
    source.mgr.resync_to_restart = jpeg_resync_to_restart;
    source.mgr.term_source = jpegTermSource;
    source.data = bytes;
    source.size = size;
    cinfo.src = &source.mgr;
    jpeg_read_header(&cinfo, TRUE);
    // The header is enough to know the dimensions, so an oversized picture is refused before
    // jpeg_start_decompress and the pixel buffer take memory for it.
    if (tooLarge(cinfo.image_width, cinfo.image_height, maxPixels)) {
        jpeg_destroy_decompress(&cinfo);
        fail(error, kImageErrorTooLarge, "The JPEG image is too large.");
        return nullptr;
    }
    // The library does not convert CMYK or YCCK to RGB, so those come out as CMYK with four
    // components a pixel and are converted in the row loop; the others are asked for as RGB with
    // three.
    bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    int w = static_cast<int>(cinfo.output_width), h = static_cast<int>(cinfo.output_height);
    int comps = cinfo.output_components;
    pixels->resize(static_cast<std::size_t>(w) * h * 4);
    row->resize(static_cast<std::size_t>(w) * comps);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row->data()};
        int y = static_cast<int>(cinfo.output_scanline);
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
        chargeJpeg(reinterpret_cast<j_common_ptr>(&cinfo), rowSteps(static_cast<std::uint64_t>(w)));
        std::uint8_t* out = &(*pixels)[static_cast<std::size_t>(y) * w * 4];
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* in = &(*row)[static_cast<std::size_t>(x) * comps];
            // The samples are stored inverted, 255 meaning no ink, so colour times black gives the
            // light left over: 200 with a black sample of 128 gives 200 * 128 / 255 = 100.
            if (cmyk) {
                // Inverted CMYK as written by common tools.
                out[x * 4] = static_cast<std::uint8_t>(in[0] * in[3] / 255);
                out[x * 4 + 1] = static_cast<std::uint8_t>(in[1] * in[3] / 255);
                out[x * 4 + 2] = static_cast<std::uint8_t>(in[2] * in[3] / 255);
            } else {
                out[x * 4] = in[0], out[x * 4 + 1] = in[1], out[x * 4 + 2] = in[2];
            }
            out[x * 4 + 3] = 255;
        }
    }
    // Reads on to the end-of-image marker, so data cut off after the last row still ends as an
    // error through the warning handler.
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return std::make_shared<Image>(w, h, std::move(*pixels));
}

// Writes the stored pixels as they lie, without applying or recording the orientation.
// emit_message keeps the library's default here, so unlike in decoding a warning does not stop the
// work.
std::optional<Data> Image::jpegRepresentation(double quality, Error* error) const {
    if (width_ == 0 || height_ == 0) {
        fail(error, kImageErrorEncode, "An empty image cannot be encoded.");
        return std::nullopt;
    }
    jpeg_compress_struct cinfo;
    JpegError jerr;
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&jerr.mgr);
    jerr.mgr.error_exit = jpegErrorExit;
    jerr.message[0] = 0;
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    auto row = std::make_unique<std::vector<std::uint8_t>>(static_cast<std::size_t>(width_) * 3);
    if (setjmp(jerr.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        fail(error, kImageErrorEncode, std::string("JPEG encoding failed: ") + jerr.message);
        return std::nullopt;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = static_cast<JDIMENSION>(width_);
    cinfo.image_height = static_cast<JDIMENSION>(height_);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // Quality runs from 0 to 1 and becomes the library's 1 to 100: 0.8 gives 80, 0 gives 1, and
    // 1.5 gives 100.
    jpeg_set_quality(&cinfo, std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t* in = &rgba_[static_cast<std::size_t>(cinfo.next_scanline) * width_ * 4];
        for (int x = 0; x < width_; ++x) {
            // Transparent parts go onto white, as a flattened picture would show them.
            double a = in[x * 4 + 3] / 255.0;
            // Blends each channel with white by the pixel's alpha, as JPEG has no alpha of its
            // own: a value of 100 at alpha 128 becomes 50.2 + 127 = 177.
            for (int k = 0; k < 3; ++k)
                (*row)[static_cast<std::size_t>(x) * 3 + k] =
                    static_cast<std::uint8_t>(std::lround(in[x * 4 + k] * a + 255 * (1 - a)));
        }
        JSAMPROW rows[1] = {row->data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest hands back a buffer from malloc that the caller owns, and out and outSize are
    // final only after jpeg_finish_compress. The bytes are copied before std::free releases it.
    Data bytes(out, out + outSize);
    std::free(out);
    return bytes;
}

// ---- PNG ----

namespace {
// Serves both as the library's input and as the place for its error text, since the same pointer
// is given for reading and for errors. The budget must be set before chargePng is called.
struct PngReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
    char message[256];
    foundation::ProcessorBudget* budget = nullptr;
};

void chargePng(png_structp png, PngReader& reader, std::size_t steps) {
    if (reader.budget->spend(steps)) png_error(png, "out of time");
}

void pngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
    chargePng(png, *r, inputSteps(length));
    // Compared with what is left instead of adding length to offset, so a huge length cannot wrap.
    // png_error does not return, so the copy below runs only when all the bytes are there.
    if (length > r->size - r->offset) png_error(png, "unexpected end of data");
    std::memcpy(out, r->data + r->offset, length);
    r->offset += length;
}

// The library requires that its error function does not return; this one keeps the text and jumps
// to the setjmp of decodePNG or pngRepresentation.
void pngError(png_structp png, png_const_charp message) {
    auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
    if (r) std::snprintf(r->message, sizeof r->message, "%s", message ? message : "error");
    png_longjmp(png, 1);
}

// PNG warnings are ignored and decoding goes on, unlike JPEG warnings, which end the decode.
void pngWarning(png_structp, png_const_charp) {}

// libpng sizes some ancillary chunk buffers from the chunk's length field before reading the
// chunk, and not every path honours the chunk allocation limit; a few hostile bytes could ask
// for gigabytes. Its own allocations are row buffers and zlib state, so a refused allocation
// past this bound only ever stops a hostile file (the pixels are ours, allocated apart).
constexpr png_alloc_size_t kPngAllocationLimit = 16 * 1024 * 1024;

// Null makes the library fail the way it does when memory runs out. The blocks come from
// std::malloc, so pngFree must stay paired with std::free.
png_voidp pngMalloc(png_structp, png_alloc_size_t size) {
    if (size > kPngAllocationLimit) return nullptr;
    return std::malloc(size);
}
void pngFree(png_structp, png_voidp p) { std::free(p); }

void pngWrite(png_structp png, png_bytep in, png_size_t length) {
    auto* out = static_cast<Data*>(png_get_io_ptr(png));
    out->insert(out->end(), in, in + length);
}
void pngFlush(png_structp) {}
} // namespace

// Whatever the colour type and depth, the library is set up to deliver 8-bit RGBA, so rows are
// written straight into the final pixel buffer without a conversion step.
std::shared_ptr<Image> Image::decodePNG(const std::uint8_t* bytes, std::size_t size, Error* error, std::uint64_t maxPixels) {
    if (!bytes || size < 8 || png_sig_cmp(bytes, 0, 8) != 0) {
        fail(error, kImageErrorCorrupt, "The PNG data is empty or has no PNG signature.");
        return nullptr;
    }
    PngReader reader{bytes, size, 0, {0}};
    // On the heap, as what the jump may skip: whether it ran out is read after the jump.
    const auto budget = std::make_unique<foundation::ProcessorBudget>(kDecodingTimeLimit);
    reader.budget = budget.get();
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &reader, pngError, pngWarning, nullptr,
                                               pngMalloc, pngFree);
    if (!png) {
        fail(error, kImageErrorCorrupt, "The PNG decoder could not start.");
        return nullptr;
    }
    png_infop info = png_create_info_struct(png);
    auto pixels = std::make_unique<std::vector<std::uint8_t>>();
    auto rows = std::make_unique<std::vector<png_bytep>>();
    // A null info skips setjmp and shares the same cleanup. The buffers above are held by
    // unique_ptr and made before setjmp so that they are released properly after a jump.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        if (budget->exhausted()) failForTime(error, "PNG");
        else fail(error, kImageErrorCorrupt, std::string("The PNG data is corrupt: ") + reader.message);
        return nullptr;
    }
    png_set_read_fn(png, &reader, pngRead);
    // These limits, and the chunk limit below, must be in place before png_read_info, which parses
    // the header and the chunks they apply to.
    png_set_user_limits(png, 100000, 100000);
    png_set_chunk_malloc_max(png, 8 * 1024 * 1024);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // Tested after the header is read and before the pixel buffer is allocated, as the width and
    // height limits alone would still allow far too many pixels between them.
    if (tooLarge(w, h, maxPixels)) {
        png_destroy_read_struct(&png, &info, nullptr);
        fail(error, kImageErrorTooLarge, "The PNG image is too large.");
        return nullptr;
    }
    int colorType = png_get_color_type(png, info);
    int bitDepth = png_get_bit_depth(png, info);
    // The transformations bring each kind of PNG to the same layout: palette entries become RGB,
    // small grey depths grow to 8 bits, a transparency chunk becomes an alpha channel, 16-bit
    // samples lose their low byte, and grey is repeated into three channels.
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (bitDepth == 16) png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // Adds an opaque fourth byte only where a pixel has no alpha by then; rows that already carry
    // alpha are left as they are.
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Gives 7 passes for an interlaced picture and 1 otherwise. It has to be asked before
    // png_read_update_info, which fixes the row layout for all the settings above.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row pointers below are spaced w * 4 bytes apart, so a longer row would run into the next
    // one and, at the last row, past the buffer. png_error leads to the cleanup above.
    if (png_get_rowbytes(png, info) != static_cast<png_size_t>(w) * 4) png_error(png, "unsupported pixel layout");
    pixels->resize(static_cast<std::size_t>(w) * h * 4);
    rows->resize(h);
    for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = &(*pixels)[static_cast<std::size_t>(y) * w * 4];
    // Row by row, as the library would read the image, with each row charged to the clock.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < h; ++y) {
            // Each pass gets the same row memory again, because an interlaced pass fills in only
            // some of the pixels and leaves those of earlier passes in place.
            png_read_row(png, (*rows)[y], nullptr);
            chargePng(png, reader, rowSteps(w));
        }
    // Reads the chunks after the pixels up to the end chunk, so a file cut off after its last row
    // is still reported as corrupt.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return std::make_shared<Image>(static_cast<int>(w), static_cast<int>(h), std::move(*pixels));
}

// Keeps alpha, unlike jpegRepresentation. The pixels are written in stored order and the
// orientation is not recorded.
std::optional<Data> Image::pngRepresentation(Error* error) const {
    if (width_ == 0 || height_ == 0) {
        fail(error, kImageErrorEncode, "An empty image cannot be encoded.");
        return std::nullopt;
    }
    // Used here only for its message buffer, which pngError fills; there is no input and no
    // budget.
    PngReader messages{nullptr, 0, 0, {0}};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &messages, pngError, pngWarning);
    if (!png) {
        fail(error, kImageErrorEncode, "The PNG encoder could not start.");
        return std::nullopt;
    }
    png_infop info = png_create_info_struct(png);
    auto out = std::make_unique<Data>();
    auto rows = std::make_unique<std::vector<png_bytep>>(static_cast<std::size_t>(height_));
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        fail(error, kImageErrorEncode, std::string("PNG encoding failed: ") + messages.message);
        return std::nullopt;
    }
    png_set_write_fn(png, out.get(), pngWrite, pngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The library takes non-const row pointers but only reads through them when writing, hence the
    // const_cast in this const method.
    for (int y = 0; y < height_; ++y)
        (*rows)[static_cast<std::size_t>(y)] = const_cast<png_bytep>(&rgba_[static_cast<std::size_t>(y) * width_ * 4]);
    png_write_image(png, rows->data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::move(*out);
}

// ---- GIF (first frame, composed on the logical screen) ----

namespace {
// Passed to the library as UserData, so it and the budget it points to must outlive the
// GifFileType.
struct GifReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
    foundation::ProcessorBudget* budget = nullptr;
};

// Once the clock has run out, the library is given no more input: what it reads next fails.
bool chargeGif(GifReader& reader, std::size_t steps) { return !reader.budget->spend(steps); }

int gifRead(GifFileType* gif, GifByteType* out, int length) {
    auto* r = static_cast<GifReader*>(gif->UserData);
    // A step a byte: each byte of the picture's codes may hold clear codes, and the library
    // empties its whole table of 4,096 codes for each.
    if (length <= 0 || !chargeGif(*r, static_cast<std::size_t>(length))) return 0;
    // Near the end of the data fewer bytes than asked are returned, which the library takes as a
    // read error; offset never passes size.
    std::size_t n = std::min(static_cast<std::size_t>(length), r->size - r->offset);
    std::memcpy(out, r->data + r->offset, n);
    r->offset += n;
    return static_cast<int>(n);
}

// Lets a unique_ptr close the decoder on every early return. In decodeGIF it is declared after the
// reader and the budget, so it is destroyed before them.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int err = 0;
        if (gif) DGifCloseFile(gif, &err);
    }
};
} // namespace

// Walks the records up to the first image, paints that frame onto a transparent canvas the size of
// the logical screen, and returns at once; later frames are not read. The library reports errors
// by return value, so ordinary locals are enough here and no setjmp is needed.
std::shared_ptr<Image> Image::decodeGIF(const std::uint8_t* bytes, std::size_t size, Error* error, std::uint64_t maxPixels) {
    if (!bytes || size < 13) {
        fail(error, kImageErrorCorrupt, "The GIF data is empty or truncated.");
        return nullptr;
    }
    foundation::ProcessorBudget budget(kDecodingTimeLimit);
    GifReader reader{bytes, size, 0, &budget};
    int err = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, gifRead, &err));
    // A read refused for lack of time looks to the library like missing data, so the budget is
    // asked first; otherwise a slow file would be reported as corrupt.
    auto corrupt = [&](const char* what) {
        if (budget.exhausted()) failForTime(error, "GIF");
        else fail(error, kImageErrorCorrupt, std::string("The GIF data is corrupt: ") + what);
        return nullptr;
    };
    if (!gif) return corrupt(GifErrorString(err) ? GifErrorString(err) : "cannot open");
    int sw = gif->SWidth, sh = gif->SHeight;
    // -1 stands for no transparent colour and matches no index, since indices read from a row are
    // 0 or more. A graphics control extension before the image sets it.
    int transparent = -1;
    while (true) {
        GifRecordType type;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return corrupt("bad record");
        if (type == TERMINATE_RECORD_TYPE) return corrupt("no image in the file");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return corrupt("bad extension");
            // ext[0] is the length of the block and its data begins at ext + 1; a control block
            // needs 4 bytes.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
                GraphicsControlBlock gcb;
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
            }
            // An extension is a chain of blocks that ends when ext becomes null. It has to be read
            // to the end, or the next record type would be taken from the middle of it.
            while (ext) {
                if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return corrupt("bad extension");
            }
            // Charged for each extension, so a long run of tiny ones before the image still uses
            // up the budget.
            if (!chargeGif(reader, 1)) return corrupt("out of time");
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return corrupt("bad image descriptor");
        const GifImageDesc& d = gif->Image;
        // A file that states no logical screen size gets a canvas the size of its frame.
        if (sw <= 0 || sh <= 0) sw = d.Width, sh = d.Height;
        // Screen and frame are tested apart, because the frame may be larger than the screen and
        // its width sizes the line buffer.
        if (tooLarge(static_cast<std::uint64_t>(sw), static_cast<std::uint64_t>(sh), maxPixels) || d.Width <= 0 ||
            d.Height <= 0 || tooLarge(static_cast<std::uint64_t>(d.Width), static_cast<std::uint64_t>(d.Height), maxPixels)) {
            fail(error, kImageErrorTooLarge, "The GIF image is too large or empty.");
            return nullptr;
        }
        // The frame's own colour map takes precedence over the one shared by the file.
        ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        if (!map || !map->Colors || map->ColorCount <= 0) return corrupt("no colour map");
        // All zero means transparent, which is how screen areas outside the frame and transparent
        // pixels end up.
        std::vector<std::uint8_t> px(static_cast<std::size_t>(sw) * sh * 4, 0);
        std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
        std::vector<int> order;
        // Interlaced rows arrive in four passes, and order lists the target row for each one read:
        // a frame 10 rows high gives 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
        if (d.Interlace) {
            const int starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = starts[pass]; y < d.Height; y += steps[pass]) order.push_back(y);
        } else {
            for (int y = 0; y < d.Height; ++y) order.push_back(y);
        }
        for (int y : order) {
            // Every row is decoded even when it falls off the screen and is skipped below, because
            // the codes form one stream and the next row starts where this one ends.
            if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return corrupt("truncated image data");
            if (!chargeGif(reader, rowSteps(static_cast<std::uint64_t>(d.Width)))) return corrupt("out of time");
            int sy = d.Top + y;
            if (sy < 0 || sy >= sh) continue;
            for (int x = 0; x < d.Width; ++x) {
                int sx = d.Left + x;
                if (sx < 0 || sx >= sw) continue;
                int index = line[static_cast<std::size_t>(x)];
                // Transparent pixels, and indices beyond the colour map, leave the canvas
                // untouched; the second test also keeps the lookup within the map.
                if (index == transparent || index >= map->ColorCount) continue;
                std::uint8_t* p = &px[(static_cast<std::size_t>(sy) * sw + sx) * 4];
                p[0] = map->Colors[index].Red, p[1] = map->Colors[index].Green, p[2] = map->Colors[index].Blue;
                p[3] = 255;
            }
        }
        return std::make_shared<Image>(sw, sh, std::move(px));
    }
}

// ---- Orientation, scaling, cropping ----

bool orientationIsTransposed(ImageOrientation o) {
    // True for the four orientations that swap width and height; size() and upright use it to
    // choose the shown dimensions.
    return o == ImageOrientation::Left || o == ImageOrientation::Right || o == ImageOrientation::LeftMirrored ||
           o == ImageOrientation::RightMirrored;
}

// Composes the turn in the first switch and the mirroring in the second, so DownMirrored gets a
// half turn and then a flip. Up passes through both defaults and gives the initial transform.
AffineTransform transformForOrientation(ImageOrientation o, Size s) {
    constexpr double pi = 3.14159265358979323846;
    AffineTransform t;
    switch (o) {
    case ImageOrientation::Down:
    case ImageOrientation::DownMirrored: t = t.translated(s.width, s.height).rotated(pi); break;
    case ImageOrientation::Left:
    case ImageOrientation::LeftMirrored: t = t.translated(s.width, 0).rotated(pi / 2); break;
    case ImageOrientation::Right:
    case ImageOrientation::RightMirrored: t = t.translated(0, s.height).rotated(-pi / 2); break;
    default: break;
    }
    // A flip needs a shift along the axis it reverses. After a quarter turn the axes have changed
    // places, so the Left and Right cases shift by the height where the others use the width.
    switch (o) {
    case ImageOrientation::UpMirrored:
    case ImageOrientation::DownMirrored: t = t.translated(s.width, 0).scaled(-1, 1); break;
    case ImageOrientation::LeftMirrored:
    case ImageOrientation::RightMirrored: t = t.translated(s.height, 0).scaled(-1, 1); break;
    default: break;
    }
    return t;
}

// Changes only how the pixels are to be read; none of them move, and this image stays as it was.
std::shared_ptr<Image> Image::withOrientation(ImageOrientation orientation) const {
    auto copy = std::make_shared<Image>(*this);
    copy->orientation_ = orientation;
    return copy;
}

// Gives an image whose stored order matches what is shown, with orientation Up. An image that is
// already upright is simply copied, so the result is a separate object either way.
std::shared_ptr<Image> Image::upright() const {
    if (orientation_ == ImageOrientation::Up) return std::make_shared<Image>(*this);
    bool transposed = orientationIsTransposed(orientation_);
    int ow = transposed ? height_ : width_, oh = transposed ? width_ : height_;
    int w = width_, h = height_;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(ow) * oh * 4);
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            // Works backwards: for each output pixel it finds the stored one, so every output
            // pixel is written once. With Right, a stored picture 3 wide and 2 high becomes 2 wide
            // and 3 high, and output (0, 0) comes from stored (0, 1), the lower left corner, which
            // is a clockwise quarter turn.
            int sx = x, sy = y;
            switch (orientation_) {
            case ImageOrientation::Up: break;
            case ImageOrientation::Down: sx = w - 1 - x, sy = h - 1 - y; break;
            case ImageOrientation::Left: sx = w - 1 - y, sy = x; break;
            case ImageOrientation::Right: sx = y, sy = h - 1 - x; break;
            case ImageOrientation::UpMirrored: sx = w - 1 - x; break;
            case ImageOrientation::DownMirrored: sy = h - 1 - y; break;
            case ImageOrientation::LeftMirrored: sx = y, sy = x; break;
            case ImageOrientation::RightMirrored: sx = w - 1 - y, sy = h - 1 - x; break;
            }
            std::memcpy(&out[(static_cast<std::size_t>(y) * ow + x) * 4], &rgba_[(static_cast<std::size_t>(sy) * w + sx) * 4], 4);
        }
    auto img = std::make_shared<Image>(ow, oh, std::move(out), ImageOrientation::Up, scale_);
    img->setName(name_);
    return img;
}

// Turns the picture upright first, so size is measured along the shown axes. A quality of 0 or
// less copies the nearest pixel; anything higher blends four neighbours.
std::shared_ptr<Image> Image::scaledToSize(Size size, int quality) const {
    auto up = upright();
    // size is in points, so it is multiplied by the scale: 50 points at scale 2 make 100 pixels.
    // At least one pixel is kept in each direction, however small the size.
    int nw = std::max(1, static_cast<int>(std::lround(size.width * scale_)));
    int nh = std::max(1, static_cast<int>(std::lround(size.height * scale_)));
    if (tooLarge(static_cast<std::uint64_t>(nw), static_cast<std::uint64_t>(nh)) || up->width_ == 0 || up->height_ == 0)
        return nullptr;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(nw) * nh * 4);
    const auto& src = up->rgba_;
    int sw = up->width_, sh = up->height_;
    for (int y = 0; y < nh; ++y) {
        // Maps pixel centres, not corners, so the picture does not shift. From 4 rows to 2, row 0
        // gives 0.5 * 4 / 2 - 0.5 = 1.5 - 1 = 0.5, halfway between source rows 0 and 1.
        double fy = (y + 0.5) * sh / nh - 0.5;
        for (int x = 0; x < nw; ++x) {
            double fx = (x + 0.5) * sw / nw - 0.5;
            std::uint8_t* o = &out[(static_cast<std::size_t>(y) * nw + x) * 4];
            if (quality <= 0) {
                int sx = std::clamp(static_cast<int>(std::lround(fx)), 0, sw - 1);
                int sy = std::clamp(static_cast<int>(std::lround(fy)), 0, sh - 1);
                std::memcpy(o, &src[(static_cast<std::size_t>(sy) * sw + sx) * 4], 4);
                continue;
            }
            // The neighbours are held inside the picture. From 2 columns to 4, column 0 gives fx =
            // -0.25; x0 becomes 0 and the weight ax is clamped to 0, so the edge pixel is repeated
            // rather than read from outside.
            int x0 = std::clamp(static_cast<int>(std::floor(fx)), 0, sw - 1), x1 = std::min(x0 + 1, sw - 1);
            int y0 = std::clamp(static_cast<int>(std::floor(fy)), 0, sh - 1), y1 = std::min(y0 + 1, sh - 1);
            double ax = std::clamp(fx - x0, 0.0, 1.0), ay = std::clamp(fy - y0, 0.0, 1.0);
            for (int k = 0; k < 4; ++k) {
                auto at = [&](int xx, int yy) { return src[(static_cast<std::size_t>(yy) * sw + xx) * 4 + k]; };
                // Blends along x on the upper and lower rows, then blends the two results along y;
                // alpha goes through the same sum as the colours.
                double v = (at(x0, y0) * (1 - ax) + at(x1, y0) * ax) * (1 - ay) + (at(x0, y1) * (1 - ax) + at(x1, y1) * ax) * ay;
                o[k] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
        }
    }
    auto img = std::make_shared<Image>(nw, nh, std::move(out), ImageOrientation::Up, scale_);
    img->setName(name_);
    return img;
}

// The rectangle is in stored pixels, with neither scale nor orientation applied to it; the result
// keeps both, so it is shown the same way as the original.
std::shared_ptr<Image> Image::cropped(const Rect& rect) const {
    Rect r = rect.integral();
    // Limits the rectangle to the picture: on an image 10 pixels wide, x from -5 to 15 becomes 0
    // to 10. The result may therefore be smaller than asked.
    int x0 = std::max(0, static_cast<int>(r.minX())), y0 = std::max(0, static_cast<int>(r.minY()));
    int x1 = std::min(width_, static_cast<int>(r.maxX())), y1 = std::min(height_, static_cast<int>(r.maxY()));
    // Null when nothing of the rectangle lies inside the picture, which also keeps w and h
    // positive for the copy below.
    if (x1 <= x0 || y1 <= y0) return nullptr;
    int w = x1 - x0, h = y1 - y0;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        std::memcpy(&out[static_cast<std::size_t>(y) * w * 4], &rgba_[(static_cast<std::size_t>(y0 + y) * width_ + x0) * 4],
                    static_cast<std::size_t>(w) * 4);
    return std::make_shared<Image>(w, h, std::move(out), orientation_, scale_);
}

// Records the caps on a copy and leaves the pixels and this image unchanged; the values are stored
// as given, without a check against the picture's size.
std::shared_ptr<Image> Image::stretchableImage(int left, int top) const {
    auto copy = std::make_shared<Image>(*this);
    copy->leftCap_ = left;
    copy->topCap_ = top;
    return copy;
}

} // namespace quillan::ui
