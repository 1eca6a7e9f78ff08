#include "sfxpack/form_maker.h"

#include <algorithm>

#include "sfxpack/guarded.h"
#include "sfxpack/output_file.h"
#include "sfxpack/texts.h"

namespace sfx::pack {

FormMaker::FormMaker(std::vector<size_t> order, unsigned threads, const std::u16string& outputPath,
                     size_t spoolMemory, FormJobs& jobs)
    : jobs_(jobs), outputPath_(outputPath), spoolMemory_(spoolMemory), order_(std::move(order)) {
  const unsigned cores = threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
  const size_t count = std::min<size_t>(cores, order_.size());
  window_ = 2 * count;
  for (size_t t = 0; t < count; ++t) threads_.emplace_back([this] { Work(); });
}

FormMaker::~FormMaker() {
  cancelled_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

PackResult FormMaker::Take(size_t index, std::unique_ptr<Spool>& form) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!changed_.wait_for(lock, kWaitReport, [&] { return done_.count(index) != 0; })) {
    lock.unlock();
    jobs_.Waiting();
    lock.lock();
  }
  auto found = done_.find(index);
  PackResult result = std::move(found->second.result);
  form = std::move(found->second.form);
  done_.erase(found);
  ++taken_;
  lock.unlock();
  changed_.notify_all();
  return result;
}

void FormMaker::Work() {
  // This thread's packer, its LZMA encoder made once for all its files.
  // (An object the thread owns, not a thread_local one: the Windows
  // runtime frees thread_local storage before running its destructor.)
  StreamPacker packer;
  for (;;) {
    size_t index;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock,
                    [&] { return stop_ || next_ >= order_.size() || next_ < taken_ + window_; });
      if (stop_ || next_ >= order_.size()) return;
      index = order_[next_++];
    }
    jobs_.Started(index);
    Made made;
    const std::u16string& path = jobs_.Path(index);
    // The worker thread's boundary: nothing thrown leaves it.
    made.result = Guarded(
        "to store " + Quoted(path), "cannot store " + Quoted(path), PackError::kPackFailed, [&] {
          made.form = std::make_unique<Spool>(TemporaryBase(outputPath_), spoolMemory_);
          return jobs_.Make(index, packer, cancelled_, *made.form);
        });
    jobs_.Finished(index);
    // A failed form's spool, with its temporary file, goes at once.
    if (!made.result.ok()) made.form.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_[index] = std::move(made);
    }
    changed_.notify_all();
  }
}

}  // namespace sfx::pack
