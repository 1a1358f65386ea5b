// The lookup pool. Lock order: the pool's lock, then an ask's; the helpers
// deliver under the pool's lock, so an ask that leaves its job under that
// lock is never answered afterwards.
#include "basic/networks/ZVCNameLookup.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

namespace {

// What makes two asks the same lookup: host, service and the hints.
using LookupKey = std::tuple<std::string, std::string, int, int, int, int>;

LookupKey KeyOf(const std::string& host, const std::string& service, const addrinfo& hints) {
    return LookupKey(host, service, hints.ai_family, hints.ai_socktype, hints.ai_protocol,
                     hints.ai_flags);
}

ZVSNameAnswer Resolve(const LookupKey& key, int extraFlags) {
    const std::string& host = std::get<0>(key);
    const std::string& service = std::get<1>(key);
    addrinfo hints = {};
    hints.ai_family = std::get<2>(key);
    hints.ai_socktype = std::get<3>(key);
    hints.ai_protocol = std::get<4>(key);
    hints.ai_flags = std::get<5>(key) | extraFlags;
    addrinfo* list = nullptr;
    ZVSNameAnswer answer;
    answer.code =
        getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &list);
    // Before anything else may touch errno.
    answer.systemError = answer.code == EAI_SYSTEM ? errno : 0;
    for (const addrinfo* a = list; a && answer.addresses.size() < ZVSNameAnswer::kMaxAddresses;
         a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        ZVSNameAnswer::Address address = {};
        memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        answer.addresses.push_back(address);
    }
    if (list)
        freeaddrinfo(list);
    return answer;
}

struct Job;

}  // namespace

// Shared by the asker and, while it is in line or running, its job.
struct ZVCNameLookup::Ask {
    // Guards the fields below.
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
    bool abandoned = false;
    ZVSNameAnswer answer;
    // The job that will answer it; the pool's lock guards this one.
    Job* job = nullptr;
};

namespace {

struct Job {
    explicit Job(LookupKey lookup) : key(std::move(lookup)) {}
    const LookupKey key;
    // The asks still waiting for it; the pool's lock guards both.
    std::vector<std::shared_ptr<ZVCNameLookup::Ask>> asks;
    // Handed to a helper, which is done with it only once the resolver
    // answered (or, when every ask left before it began, at once).
    bool running = false;
};

class LookupPool {
public:
    // Never destroyed: its helpers may still be inside getaddrinfo while
    // the process exits.
    static LookupPool& Get() {
        static LookupPool* pool = new LookupPool();
        return *pool;
    }

    void submit(const LookupKey& key, const std::shared_ptr<ZVCNameLookup::Ask>& ask) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::shared_ptr<Job>& job = jobs_[key];
        if (!job) {
            job = std::make_shared<Job>(key);
            line_.push_back(job);
        }
        job->asks.push_back(ask);
        ask->job = job.get();
        dispatch();
        // No helper could be started and none is left to take the line.
        if (helpers_ == 0)
            failLine();
    }

    void abandon(const std::shared_ptr<ZVCNameLookup::Ask>& ask) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            {
                std::lock_guard<std::mutex> askGuard(ask->mutex);
                if (ask->answered || ask->abandoned)
                    return;
                ask->abandoned = true;
            }
            leaveJob(ask);
            // A running lookup nobody waits for any more leaves its place
            // among the live ones to the line.
            dispatch();
        }
        ask->changed.notify_all();
    }

    int pending() {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<int>(jobs_.size());
    }

    int helpers() {
        std::lock_guard<std::mutex> guard(mutex_);
        return helpers_;
    }

private:
    LookupPool() = default;

    // With the lock held: running lookups that someone still waits for.
    int liveRunning() const {
        return static_cast<int>(
            std::count_if(running_.begin(), running_.end(),
                          [](const std::shared_ptr<Job>& job) { return !job->asks.empty(); }));
    }

    // With the lock held: hands the line's jobs to helpers while fewer than
    // kMaxLiveLookups live lookups run, to an idle helper first, else to a
    // new one while fewer than kMaxHelpers exist.
    void dispatch() {
        while (!line_.empty() && liveRunning() < ZVCNameLookup::kMaxLiveLookups) {
            const bool idleFree = static_cast<size_t>(idle_) > handed_.size();
            if (!idleFree && helpers_ >= ZVCNameLookup::kMaxHelpers)
                return;
            std::shared_ptr<Job> job = line_.front();
            line_.pop_front();
            job->running = true;
            running_.push_back(job);
            if (idleFree) {
                handed_.push_back(job);
                workReady_.notify_one();
                continue;
            }
            if (!startHelper(job)) {
                job->running = false;
                running_.pop_back();
                line_.push_front(job);
                return;
            }
        }
    }

    // With the lock held.
    bool startHelper(const std::shared_ptr<Job>& first) {
        ++helpers_;
        try {
            std::thread([this, first] { helperMain(first); }).detach();
            return true;
        } catch (const std::system_error&) {
            --helpers_;
            return false;
        }
    }

    // With the lock held: the ask no longer keeps its job, and a job in
    // line that nobody waits for leaves the line unresolved.
    void leaveJob(const std::shared_ptr<ZVCNameLookup::Ask>& ask) {
        Job* job = ask->job;
        ask->job = nullptr;
        if (!job)
            return;
        job->asks.erase(std::remove(job->asks.begin(), job->asks.end(), ask), job->asks.end());
        if (!job->asks.empty() || job->running)
            return;
        // The map holds the job: its key is copied before the job goes.
        const LookupKey key = job->key;
        line_.erase(std::remove_if(
                        line_.begin(), line_.end(),
                        [job](const std::shared_ptr<Job>& queued) { return queued.get() == job; }),
                    line_.end());
        jobs_.erase(key);
    }

    // With the lock held: the job is over, and its asks get its answer,
    // unless abandoned.
    void deliver(const std::shared_ptr<Job>& job, const ZVSNameAnswer& answer) {
        auto at = jobs_.find(job->key);
        if (at != jobs_.end() && at->second == job)
            jobs_.erase(at);
        running_.erase(std::remove(running_.begin(), running_.end(), job), running_.end());
        for (const auto& ask : job->asks) {
            ask->job = nullptr;
            {
                std::lock_guard<std::mutex> askGuard(ask->mutex);
                if (ask->abandoned)
                    continue;
                ask->answer = answer;
                ask->answered = true;
            }
            ask->changed.notify_all();
        }
        job->asks.clear();
    }

    // With the lock held.
    void failLine() {
        ZVSNameAnswer failed;
        failed.code = EAI_SYSTEM;
        failed.systemError = EAGAIN;
        while (!line_.empty()) {
            std::shared_ptr<Job> job = line_.front();
            line_.pop_front();
            deliver(job, failed);
        }
    }

    // With the lock held, released while the resolver works.
    void run(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock) {
        // Every ask left while the job was on its way here: nobody is
        // asked for it.
        if (job->asks.empty()) {
            deliver(job, ZVSNameAnswer());
            return;
        }
        lock.unlock();
        const ZVSNameAnswer answer = Resolve(job->key, 0);
        lock.lock();
        deliver(job, answer);
    }

    // With the lock held: the next job handed to this helper, or null once
    // it waited kHelperIdleMs for none.
    std::shared_ptr<Job> nextJob(std::unique_lock<std::mutex>& lock) {
        ++idle_;
        dispatch();
        const bool work =
            workReady_.wait_for(lock, std::chrono::milliseconds(ZVCNameLookup::kHelperIdleMs),
                                [this] { return !handed_.empty(); });
        --idle_;
        if (!work)
            return nullptr;
        std::shared_ptr<Job> job = handed_.front();
        handed_.pop_front();
        return job;
    }

    void helperMain(std::shared_ptr<Job> job) {
        pthread_setname_np(pthread_self(), ZVCNameLookup::kThreadName);
        std::unique_lock<std::mutex> lock(mutex_);
        while (job) {
            run(job, lock);
            job = nextJob(lock);
        }
        --helpers_;
    }

    std::mutex mutex_;
    std::condition_variable workReady_;
    // Every job running, handed over or in line, by what it looks up; the
    // line in order.
    std::map<LookupKey, std::shared_ptr<Job>> jobs_;
    std::deque<std::shared_ptr<Job>> line_;
    // Jobs handed to idle helpers that have not taken them yet; at most
    // one for each idle helper.
    std::deque<std::shared_ptr<Job>> handed_;
    // Every job handed to a helper and not yet over (handed_'s too).
    std::vector<std::shared_ptr<Job>> running_;
    // Counted from before a helper's thread starts until its loop ended.
    int helpers_ = 0;
    int idle_ = 0;
};

}  // namespace

ZVCNameLookup::ZVCNameLookup(const std::string& host, const std::string& service,
                             const addrinfo& hints)
    : ask_(std::make_shared<Ask>()) {
    const LookupKey key = KeyOf(host, service, hints);
    // An IP text needs no name server.
    ZVSNameAnswer numeric = Resolve(key, AI_NUMERICHOST);
    if (numeric.code == 0 || (hints.ai_flags & AI_NUMERICHOST)) {
        ask_->answer = std::move(numeric);
        ask_->answered = true;
        return;
    }
    LookupPool::Get().submit(key, ask_);
}

ZVCNameLookup::~ZVCNameLookup() {
    abandon();
}

bool ZVCNameLookup::wait(int timeoutMs) {
    {
        std::unique_lock<std::mutex> lock(ask_->mutex);
        auto over = [this] { return ask_->answered || ask_->abandoned; };
        if (timeoutMs <= 0) {
            ask_->changed.wait(lock, over);
            return ask_->answered;
        }
        if (ask_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), over))
            return ask_->answered;
    }
    abandon();
    std::lock_guard<std::mutex> guard(ask_->mutex);
    return ask_->answered;
}

void ZVCNameLookup::abandon() {
    LookupPool::Get().abandon(ask_);
}

const ZVSNameAnswer& ZVCNameLookup::answer() const {
    return ask_->answer;
}

int ZVCNameLookup::PendingForTesting() {
    return LookupPool::Get().pending();
}

int ZVCNameLookup::HelpersForTesting() {
    return LookupPool::Get().helpers();
}
