// The gzip decoder of request bodies, fed as the body reader feeds it: compressed input in
// pieces cut at input-chosen places, output into spaces of input-chosen sizes, each piece
// inflated until it is used up and the space not filled. Properties:
//  - the decoded bytes never pass the bound, and a body that would is refused;
//  - a stream of whole members compressed here from the input decodes to those bytes;
//    cut short, or followed by other bytes, it is refused with a reason;
//  - cuts and space sizes never change the outcome or the bytes;
//  - the decoder keeps its contract: fewer bytes than the space means the piece is used
//    up, so the reader's loop always ends.
// The bound comes from the input, the service's own among them; crossing that one takes
// 70 MiB of output per run, which the unit tests do once instead.

#include "form/gzip.hpp"
#include "fuzz_check.hpp"

#include <zlib.h>

#include <span>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kServiceBound = 73400320;

std::string Compress(std::string_view data, int level) {
  z_stream zs{};
  FUZZ_CHECK(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
             "zlib would not start");
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  FUZZ_CHECK(deflate(&zs, Z_FINISH) == Z_STREAM_END, "zlib did not finish");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Outcome {
  bool ok = true;
  std::string error;
  std::string data;
  std::uint64_t size = 0;
};

Outcome Decode(std::string_view stream, std::size_t bound, const std::vector<std::size_t>& cuts,
               fuzz::Input spaces) {
  form::GzipDecoder decoder(bound);
  Outcome out;
  static std::vector<char> room(1 << 20);
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    std::string_view piece = stream.substr(from, to - from);
    from = to;
    for (int rounds = 0;; ++rounds) {
      // The reader gives the decoder at most its buffer at a time; the odd huge space
      // stands for a form reader with a large block free.
      // Past the chosen sizes, the reader's usual read size.
      const uint8_t pick = spaces.Empty() ? 0 : spaces.Byte();
      const std::span<char> space(room.data(), pick == 0      ? 64 * 1024
                                               : pick == 0xff ? room.size()
                                                              : pick % 64 * 37 + 1);
      const std::size_t before = piece.size();
      auto n = decoder.Inflate(piece, space);
      if (!n) {
        out.ok = false;
        out.error = n.error().Text();
        FUZZ_CHECK(!out.error.empty(), "a refusal without a reason");
        return out;
      }
      FUZZ_CHECK(*n <= space.size(), "more bytes than the space holds");
      FUZZ_CHECK(piece.size() <= before, "the piece grew");
      out.size += *n;
      FUZZ_CHECK(out.size <= bound, "decoded past the bound");
      out.data.append(space.data(), *n);
      if (*n < space.size()) {
        FUZZ_CHECK(piece.empty(), "a short answer with input left: the reader would spin");
        break;
      }
      FUZZ_CHECK(rounds < (1 << 22), "no end to one piece");
    }
  }
  if (auto st = decoder.Finish(); !st) {
    out.ok = false;
    out.error = st.error().Text();
    FUZZ_CHECK(!out.error.empty(), "a refusal without a reason");
  }
  return out;
}

void CheckSame(const Outcome& a, const Outcome& b) {
  FUZZ_CHECK(a.ok == b.ok, "cutting the stream changed whether it decodes");
  if (a.ok)
    FUZZ_CHECK(a.size == b.size && a.data == b.data, "cutting the stream changed its bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const uint8_t boundPick = in.Byte();
  const auto steering = in.Take(16);
  const auto spaces = in.Take(24);
  const auto spacesIn = [&] {
    return fuzz::Input(reinterpret_cast<const uint8_t*>(spaces.data()), spaces.size());
  };

  std::string stream, plain, last;
  bool wholeMembers = false;
  std::size_t bound = boundPick == 0 ? kServiceBound : boundPick * 13;
  switch (mode % 4) {
    case 0:  // any bytes, as a client may send them
      stream = std::string(in.Rest());
      break;
    default: {  // members compressed here, then perhaps cut short or followed by more
      for (int n = 1 + mode / 4 % 3; n > 0; --n) {
        std::string member(in.Until('\xff'));
        // Repeated, so small inputs make bodies past small bounds.
        const int repeat = in.Byte() % 8;
        for (std::string piece = member; repeat > 0 && member.size() < 4096;)
          member += piece + std::string(static_cast<std::size_t>(repeat), 'r');
        plain += member;
        last = Compress(member, in.Byte() % 10);
        stream += last;
      }
      wholeMembers = true;
      const uint8_t tail = in.Byte();
      if (mode % 4 == 2) {
        // Cut inside the last member, so what is left is never whole members.
        stream.resize(stream.size() - 1 - tail % (last.size() - 1));
        wholeMembers = false;
      } else if (mode % 4 == 3) {
        // Not the first byte of a gzip member, so what follows can never be one.
        stream +=
            std::string(1, static_cast<char>(tail == 0x1f ? 0 : tail)) + std::string(in.Rest());
        wholeMembers = false;
      }
    }
  }

  fuzz::Input steer(reinterpret_cast<const uint8_t*>(steering.data()), steering.size());
  const Outcome one = Decode(stream, bound, {}, spacesIn());
  CheckSame(one, Decode(stream, bound, fuzz::Cuts(steer, stream.size(), 97), spacesIn()));
  if (stream.size() <= 300)
    CheckSame(one, Decode(stream, bound, fuzz::EveryByte(stream.size()), spacesIn()));

  if (wholeMembers) {
    if (plain.size() <= bound) {
      FUZZ_CHECK(one.ok, "a valid stream was refused");
      FUZZ_CHECK(one.data == plain, "a valid stream decoded to other bytes");
    } else {
      FUZZ_CHECK(!one.ok && one.error.find("larger than") != std::string::npos,
                 "a stream past the bound was not refused for its size");
    }
  } else if (mode % 4 == 2) {
    FUZZ_CHECK(!one.ok, "a stream cut short was accepted");
  } else if (mode % 4 == 3) {
    FUZZ_CHECK(!one.ok, "a stream with bytes after its members was accepted");
  }
  return 0;
}
