// The stored forms of a build (packages, texts, the main program's
// package) made on worker threads ahead of the writer, which takes them in
// the setup's order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "package/package_stream.h"
#include "sfxpack/pack_result.h"
#include "sfxpack/spool.h"

namespace sfx::pack {

// What a FormMaker makes: one form per index. Make, Started and Finished
// are called on the worker threads, Waiting on the thread that calls Take.
class FormJobs {
 public:
  virtual ~FormJobs() = default;

  // Makes form `index` into `spool` with the calling thread's `packer`.
  // Stops early, failing, once `cancelled` is set.
  virtual PackResult Make(size_t index, StreamPacker& packer, const std::atomic<bool>& cancelled,
                          Spool& spool) = 0;
  // The input of form `index`, for the messages of a failure that throws.
  virtual const std::u16string& Path(size_t index) const = 0;
  // Work on form `index` began, ended (for the progress).
  virtual void Started(size_t index) = 0;
  virtual void Finished(size_t index) = 0;
  // Take is waiting; called about every kWaitReport.
  virtual void Waiting() = 0;
};

// Makes the forms `order` names on worker threads, one core each, ahead of
// the taker but at most two forms per thread ahead of it; the taker takes
// them in that order. A form is made in a spool, so each thread's memory is
// its packer's working set and each waiting form's is at most
// `spoolMemory`, however large the files. Each form is what one thread
// makes of its input alone, so the setup is byte for byte the same
// whatever the number of threads.
class FormMaker {
 public:
  static constexpr std::chrono::milliseconds kWaitReport{100};

  // Starts the workers: `threads` of them (0: one per core), never more
  // than there are forms. The spools' temporary files go beside
  // `outputPath`. `jobs` must outlive the maker.
  FormMaker(std::vector<size_t> order, unsigned threads, const std::u16string& outputPath,
            size_t spoolMemory, FormJobs& jobs);
  // Stops the workers, the form each one makes (the build failed, or all
  // were taken) included.
  ~FormMaker();
  FormMaker(const FormMaker&) = delete;
  FormMaker& operator=(const FormMaker&) = delete;

  // Waits for form `index` (taken in the order given) and hands it over:
  // the outcome of its making, and when that is ok its spool in `form`.
  PackResult Take(size_t index, std::unique_ptr<Spool>& form);

 private:
  struct Made {
    PackResult result;
    std::unique_ptr<Spool> form;
  };

  void Work();

  FormJobs& jobs_;
  const std::u16string& outputPath_;
  const size_t spoolMemory_;
  std::atomic<bool> cancelled_{false};
  const std::vector<size_t> order_;  // the forms to make, in order
  size_t window_ = 2;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;   // the next of order_ to start
  size_t taken_ = 0;  // how many the taker has taken
  std::map<size_t, Made> done_;
  bool stop_ = false;
  std::vector<std::thread> threads_;  // last: started when all else is ready
};

}  // namespace sfx::pack
