// The byte tools written the plain way, standard input to standard output, for
// differential.sh to compare the built programs with:
//
//   rle_reference_tool pack            the packed form (tests/rle/rle_reference.h)
//   rle_reference_tool unpack LIMIT    the plain stream; status 3 when the stream ends
//                                      inside an item (what came before is written),
//                                      status 4 and no output when the plain stream
//                                      would exceed LIMIT bytes
//   rle_reference_tool sift            the bytes at even positions
//   rle_reference_tool payload         a fuzz input's payload (fuzz_input.h): the bytes
//                                      after its header and plans
#include "fuzz_input.h"
#include "rle_reference.h"

#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// The plain size the stream stands for, counted without making it.
uint64_t plain_size(const std::string &packed)
{
    uint64_t total = 0;
    size_t i = 0, n = packed.size();
    while (i < n) {
        if ((unsigned char)packed[i] != escape_byte) {
            total++;
            i++;
        } else if (i + short_item_size > n) {
            break;
        } else if (packed[i + 2] != 0) {
            total += (unsigned char)packed[i + 2];
            i += short_item_size;
        } else if (i + long_item_size > n) {
            break;
        } else {
            uint32_t u = 0;
            for (int b = 0; b < 4; ++b)
                u |= (uint32_t)(unsigned char)packed[i + 3 + b] << (8 * b);
            if ((int32_t)u > 0)
                total += u;
            i += long_item_size;
        }
    }
    return total;
}

}  // namespace

int main(int argc, char *argv[])
{
    std::ios::sync_with_stdio(false);
    std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pack") {
        std::cout << rle_test::reference_pack(in);
    } else if (mode == "unpack" && argc == 3) {
        if (plain_size(in) > std::stoull(argv[2]))
            return 4;
        rle_test::Decoded d = rle_test::reference_unpack(in);
        std::cout << d.plain;
        std::cout.flush();
        return d.truncated ? 3 : 0;
    } else if (mode == "sift") {
        std::string out;
        for (size_t i = 0; i < in.size(); i += 2)
            out += in[i];
        std::cout << out;
    } else if (mode == "payload") {
        FuzzInput f = split_input(reinterpret_cast<const uint8_t *>(in.data()), in.size());
        std::cout.write(reinterpret_cast<const char *>(f.payload), (std::streamsize)f.n);
    } else {
        std::cerr << "usage: rle_reference_tool pack | unpack LIMIT | sift | payload\n";
        return 2;
    }
    std::cout.flush();
    return std::cout ? 0 : 2;
}
