// How another thread ends an RTMP connection's blocking steps. The thread
// that owns a connection (the send or the receive thread) holds one of
// these for its whole life and hands it to the library through its
// ZVIRtmpOwner; the thread that stops it calls cancel() and then, when the
// owner has not finished within a grace period, abort().
//
// Every loop of the library (handshake reads, the answer loop of connect,
// createStream, play and publish, the media read loop) asks cancelled()
// before each step, so a server that keeps sending never holds a stop up.
// A step that waits on the server (a connect or a receive) is bracketed by
// beginWait/endWait: cancel() closes the stream client while such a wait is
// in progress, which ends it at once instead of when the server next sends
// a byte or the client's own bound runs out. The lookup of the server's
// name is bracketed by beginLookup/endLookup: cancel() abandons it, so a
// name server that never answers holds no stop up either. Writes are left to finish, so
// a stopped publish still says goodbye (FCUnpublish, deleteStream) to a
// server that reads; abort() closes the client whatever the owner is doing,
// for a server that stopped reading too.
#pragma once

#include <condition_variable>
#include <mutex>

class CZVSyncNetClientWrapper;
class ZVCNameLookup;

class RTMPCancel {
public:
    RTMPCancel() = default;
    RTMPCancel(const RTMPCancel&) = delete;
    RTMPCancel& operator=(const RTMPCancel&) = delete;

    // From the stopping thread.
    void cancel();
    void abort();
    // True once the owner called finished(), false when `timeoutMs` passed
    // first.
    bool waitFinished(int timeoutMs);

    // From the owning thread (or the library on its behalf).
    bool cancelled();
    // The stream client of the connection being made; detach before it is
    // deleted. A client attached after abort() is closed at once.
    void attach(CZVSyncNetClientWrapper* client);
    void detach(CZVSyncNetClientWrapper* client);
    // False, and nothing is marked, when the connection is cancelled: the
    // caller then does not wait at all.
    bool beginWait();
    void endWait();
    // The same for the lookup of the server's name: cancel() and abort()
    // abandon it while it is under way.
    bool beginLookup(ZVCNameLookup* lookup);
    void endLookup();
    // The owner is done with every connection: a stopper waiting in
    // waitFinished returns.
    void finished();

private:
    std::mutex mutex_;
    std::condition_variable finishedChanged_;
    bool cancelled_ = false;
    bool aborted_ = false;
    bool waiting_ = false;
    bool finished_ = false;
    CZVSyncNetClientWrapper* client_ = nullptr;
    ZVCNameLookup* lookup_ = nullptr;
};
