// How far LZ4 shrinks the benchmark's data sets (usb_bench lz4), as the results label them.
#include "usb_bench.h"

#include <algorithm>
#include <cstdio>
#include <lz4.h>

// A data set compressed in blocks of the given size as the daemon compresses a message:
// the compressed bytes over the original ones. The data set is the first --port MiB (1 by
// default) of --image, or that much of the pattern or of stream packets (--data); the
// block is --count bytes (65536 by default).
int runLz4(const CommandLine &line)
{
    const Options &opt = line.opt;
    uint32_t block = uint32_t(line.count > 0 ? line.count : 65536), mib = uint32_t(line.port > 0 ? line.port : 1);
    std::vector<uint8_t> data;
    if (!opt.image.empty()) {
        data = readImage(opt.image, mib);
    } else if (opt.stream) {
        data.resize(size_t(mib) << 20);
        StreamCursor cursor;
        StreamCursor_fill(cursor, data.data(), uint32_t(data.size()));
    } else {
        data = sourceSinkPattern(mib << 20);
    }
    if (block == 0 || block > data.size() || block > uint32_t(LZ4_MAX_INPUT_SIZE))
        die("--block must be between 1 and the data's size");
    std::vector<char> packed(static_cast<size_t>(LZ4_compressBound(int(block))));
    uint64_t total = 0;
    for (size_t at = 0; at < data.size(); at += block) {
        int size = int(std::min<size_t>(block, data.size() - at));
        int got = LZ4_compress_default(reinterpret_cast<const char *>(data.data() + at), packed.data(), size,
                                       int(packed.size()));
        if (got <= 0)
            die("LZ4 failed on a block");
        total += uint64_t(got);
    }
    printf("{\"lz4_ratio\": %.4f, \"bytes\": %zu, \"block\": %u}\n", double(total) / double(data.size()),
           data.size(), block);
    return 0;
}
