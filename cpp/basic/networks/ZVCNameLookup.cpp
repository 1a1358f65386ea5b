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
            if (static_cast<int>(line_.size()) > idle_ && helpers_ < ZVCNameLookup::kMaxHelpers)
                startHelper();
            else
                workReady_.notify_one();
        }
        job->asks.push_back(ask);
        ask->job = job.get();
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

    // With the lock held.
    void startHelper() {
        ++helpers_;
        try {
            std::thread([this] { helperMain(); }).detach();
        } catch (const std::system_error&) {
            --helpers_;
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

    // With the lock held: the job's asks get its answer, unless abandoned.
    void deliver(const std::shared_ptr<Job>& job, const ZVSNameAnswer& answer) {
        auto at = jobs_.find(job->key);
        if (at != jobs_.end() && at->second == job)
            jobs_.erase(at);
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

    void helperMain() {
        pthread_setname_np(pthread_self(), ZVCNameLookup::kThreadName);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            const bool work =
                workReady_.wait_for(lock, std::chrono::milliseconds(ZVCNameLookup::kHelperIdleMs),
                                    [this] { return !line_.empty(); });
            --idle_;
            if (!work) {
                --helpers_;
                return;
            }
            std::shared_ptr<Job> job = line_.front();
            line_.pop_front();
            job->running = true;
            lock.unlock();
            const ZVSNameAnswer answer = Resolve(job->key, 0);
            lock.lock();
            deliver(job, answer);
        }
    }

    std::mutex mutex_;
    std::condition_variable workReady_;
    // Every job running or in line, by what it looks up; the line in order.
    std::map<LookupKey, std::shared_ptr<Job>> jobs_;
    std::deque<std::shared_ptr<Job>> line_;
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
