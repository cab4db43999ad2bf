/*
 * Opens or creates the room's JetStream key-value bucket, and changes single keys below the
 * client's key-value API. It offers a conditional delete, published straight onto the key's
 * subject, and a purge of the key's subject through a revision. Both work from the stream name and
 * subject prefix that the constructor derives from the room's name.
 */
#include "room_bucket.h"

#include "server_limits.h"

#include <nats/nats.h>

#include <chrono>
#include <stdexcept>

namespace velmora {

namespace {

std::string Text(natsStatus status)
{
    const char* last = nats_GetLastError(nullptr);
    // The library's last error text, when there is one, is added to the status text in
    // parentheses.
    return std::string(natsStatus_GetText(status)) + (last && *last ? " (" + std::string(last) + ")" : "");
}

}  // namespace

RoomBucket::RoomBucket(NatsConnection& nats, const std::string& room, LogSink log)
    : nats_(nats), stream_("KV_velmora_" + room), subject_prefix_("$KV.velmora_" + room + ".")
{
    const std::string bucket = "velmora_" + room;
    // A cluster just started may still be choosing its leader; servers starting together race to
    // make the bucket. Both settle within moments.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNatsStartTimeoutMs);
    natsStatus s = NATS_OK;
    // Each pass first tries to open an existing bucket, so a server that lost the race to make it
    // opens the winner's. Only after that does it try to create one, with the full replica count
    // and then with one copy; s keeps the last creation status for the error message.
    do {
        if (js_KeyValue(&store_, nats_.jetstream(), bucket.c_str()) == NATS_OK)
            return;
        for (const int replicas : {kBucketReplicas, 1}) {
            kvConfig config;
            kvConfig_Init(&config);
            config.Bucket = bucket.c_str();
            config.Description = "velmora-server: names, guest numbers and bans of one room";
            // A history of 1 keeps only the newest value of each key.
            config.History = 1;
            config.Replicas = replicas;
            config.MaxBytes = kBucketMaxBytes;
            config.MaxValueSize = kBucketMaxValueBytes;
            s = js_CreateKeyValue(&store_, nats_.jetstream(), &config);
            if (s == NATS_OK) {
                if (replicas == 1 && log)
                    log("made the room's bucket " + bucket + " with one copy only: the NATS cluster could not keep "
                        + std::to_string(kBucketReplicas) + ", so the names do not survive the loss of its server");
                return;
            }
        }
        nats_Sleep(kNatsRetryPauseMs);
    } while (std::chrono::steady_clock::now() < deadline);
    throw std::runtime_error("cannot open the key-value bucket " + bucket + " (is JetStream on, nats-server -js?): "
        + Text(s));
}

RoomBucket::~RoomBucket()
{
    kvStore_Destroy(store_);
}

RoomBucket::Deleted RoomBucket::delete_at(const std::string& key, std::uint64_t revision, std::uint64_t& marker)
{
    natsMsg* message = nullptr;
    if (natsMsg_Create(&message, (subject_prefix_ + key).c_str(), nullptr, nullptr, 0) != NATS_OK)
        return Deleted::Failed;
    // Watchers read a message with this delete-operation header on the key's subject as a
    // deletion; publishing it directly lets the expected-sequence check make the delete
    // conditional.
    natsMsgHeader_Set(message, "KV-Operation", "DEL");
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = kNatsRequestTimeoutMs;
    // A revision of 0 sets no expectation, so the delete goes through whatever the key's newest
    // entry is.
    options.ExpectLastSubjectSeq = revision;
    jsPubAck* ack = nullptr;
    jsErrCode error = static_cast<jsErrCode>(0);
    const natsStatus s = js_PublishMsg(&ack, nats_.jetstream(), message, &options, &error);
    natsMsg_Destroy(message);
    if (s == NATS_OK)
        marker = ack->Sequence;
    jsPubAck_Destroy(ack);
    if (s == NATS_OK)
        return Deleted::Done;
    // Only the wrong-last-sequence error means a newer entry got there first; any other failure, a
    // timeout included, is Failed.
    return error == JSStreamWrongLastSequenceErr ? Deleted::Stale : Deleted::Failed;
}

bool RoomBucket::purge_through(const std::string& key, std::uint64_t revision)
{
    const std::string subject = subject_prefix_ + key;
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = kNatsRequestTimeoutMs;
    options.Stream.Purge.Subject = subject.c_str();
    // A purge by sequence removes the subject's messages below that sequence, so revision 5 purges
    // up to 6 and keeps 6 and later. Sequence 0 sets no bound and purges the whole subject.
    options.Stream.Purge.Sequence = revision == 0 ? 0 : revision + 1;
    jsErrCode error = static_cast<jsErrCode>(0);
    return js_PurgeStream(nats_.jetstream(), stream_.c_str(), &options, &error) == NATS_OK;
}

}  // namespace velmora
