// libFuzzer entry (built with ORVANE_LIBFUZZER): the request head parser of the server's port and the browser checks
// that read its headers. Also linked into test_server_network, which replays the seed
// corpus through it.

#include "network/access_policy.h"
#include "network/request_head.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

int FuzzHttpHeadOneInput(const std::uint8_t* data, std::size_t size);

int FuzzHttpHeadOneInput(const std::uint8_t* data, std::size_t size)
{
    static const AccessPolicy policy = [] {
        AccessPolicy p;
        p.SetAllowedOrigins({QStringLiteral("https://proxy.example")});
        p.SetAllowedHosts({QStringLiteral("lab-pc.example")});
        p.SetControlToken("secret");
        return p;
    }();
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    for (const int cap : {64, 8 * 1024}) {
        const RequestHead head = ParseRequestHead(bytes, cap);
        if (head.state != RequestHead::State::Complete) {
            if (!head.headers.isEmpty() || !head.method.isEmpty())
                std::abort(); // nothing is half-filled
            continue;
        }
        if (head.method.isEmpty() || head.target.isEmpty() || !head.version.startsWith("HTTP/1."))
            std::abort();
        // Every field comes from within the head.
        if (head.method.size() + head.target.size() > bytes.size())
            std::abort();
        (void)head.IsWebSocketUpgrade();
        (void)head.Path();
        (void)head.QueryValue("token");
        (void)policy.HostAllowed(head.Header("host"));
        (void)policy.OriginAllowed(head.Header("origin"), 51234);
        (void)policy.TokenAccepted(AccessPolicy::BearerToken(head.Header("authorization")));
    }
    return 0;
}

#ifdef ORVANE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return FuzzHttpHeadOneInput(data, size);
}
#endif
