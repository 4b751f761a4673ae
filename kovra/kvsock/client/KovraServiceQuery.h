#pragma once
// Service queries: a host's view of what a remote host advertises, without connecting to any of
// its services. A query keeps the main endpoint's browser of that host alive (and, when made for
// a host name, a client connection of its own for a service that is never advertised, so that
// the main endpoint keeps working on that host's browser while the query exists).
//
// Both factories answer a query with count 0; the caller takes the first reference.

#include "kovra/kvsock/IKovraAd.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "qx/kel/StringBase.h"

// The service name of a query's own connection.
inline constexpr char16_t k_SERVICE_QUERY_NAME[] = u"KovraServiceQuery";

// A query of the named host. The empty name is a host whose name lookup fails: the query's
// status becomes 0x8ABC0008 once that lookup has ended.
oru::IKovraServiceQuery* oru_NewKovraServiceQuery(qx::kel::StringBase<char16_t, char, char16_t> const& hostName);
// A query of the host that a client socket connects to; any other socket gives a query without
// a host. The query holds a reference to the socket.
oru::IKovraServiceQuery* oru_GetKovraServiceQueryFromSocket(IKovraSocket& socket);
