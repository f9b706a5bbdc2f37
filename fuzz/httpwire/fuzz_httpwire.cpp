// libFuzzer target: what a client sends quillond over HTTP, before any
// route sees it (the seeds hold each framing two readers could disagree on:
// empty lengths, a coding beside a length or in HTTP/1.0, two Hosts, other
// versions, blanks and bare LFs in chunk lines). Arbitrary bytes as a request's head, its body's framing
// and a chunked body fed whole and a byte at a time, and its path's
// segments; nothing may read out of bounds, a body never outgrows its
// limit, and the pieces a body comes in never change what it decodes to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpwire.h"

using namespace quillon::service::http;

namespace {

constexpr std::size_t kMaxHead = 2048;
constexpr std::size_t kMaxBody = 512;

struct Decoded {
    ChunkedDecoder::Result result = ChunkedDecoder::Result::Incomplete;
    std::string body;
    std::size_t used = 0;
};

// Feeds `input` in pieces of `step` bytes (0: whole), as the socket would.
Decoded decode(std::string_view input, std::size_t step)
{
    ChunkedDecoder decoder;
    Decoded out;
    std::string pending;
    std::size_t offered = 0;
    while (out.result == ChunkedDecoder::Result::Incomplete && offered < input.size()) {
        const std::size_t take = step == 0 ? input.size() : std::min(step, input.size() - offered);
        pending.append(input.substr(offered, take));
        offered += take;
        std::size_t used = 0;
        out.result = decoder.feed(pending, kMaxBody, out.body, used);
        if (used > pending.size()) __builtin_trap();
        pending.erase(0, used);
        out.used = offered - pending.size();
        if (out.body.size() > kMaxBody) __builtin_trap();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    Request request;
    std::size_t used = 0;
    std::string why;
    const HeadResult head = parseHead(input, kMaxHead, request, used, why);
    if ((head == HeadResult::Bad || head == HeadResult::Unsupported || head == HeadResult::TooLarge) && why.empty())
        __builtin_trap();
    if (head == HeadResult::Done) {
        if (used > input.size() || used > kMaxHead) __builtin_trap();
        if (request.method.empty() || request.path.empty() || request.path.front() != '/') __builtin_trap();
        int hosts = 0;
        for (const auto& h : request.headers) {
            if (h.name.empty() || h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                __builtin_trap();
            hosts += h.name.size() == 4 && (h.name[0] | 0x20) == 'h' && (h.name[1] | 0x20) == 'o' &&
                     (h.name[2] | 0x20) == 's' && (h.name[3] | 0x20) == 't';
        }
        // One Host at most, and only the versions served.
        if (hosts > 1 || request.minor < 0 || request.minor > 1) __builtin_trap();
        Framing framing;
        const int status = framingOf(request, kMaxBody, framing, why);
        if (status != 0 && status != 400 && status != 413 && status != 415 && status != 501) __builtin_trap();
        if (status == 0 && framing.kind == Framing::Kind::Length && (framing.length == 0 || framing.length > kMaxBody))
            __builtin_trap();
        for (const auto segment : segments(request.path)) {
            std::string decoded;
            if (percentDecode(segment, decoded) && decoded.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
                __builtin_trap();
        }
    }

    // The same bytes as a chunked body: whole, and a byte at a time.
    const Decoded whole = decode(input, 0);
    const Decoded bytewise = decode(input, 1);
    if (whole.result != bytewise.result) __builtin_trap();
    if (whole.result == ChunkedDecoder::Result::Done && (whole.body != bytewise.body || whole.used != bytewise.used))
        __builtin_trap();
    return 0;
}
