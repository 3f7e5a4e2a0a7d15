// Runs one HTTPS download task on an event loop for the black-box download tests:
//   tirrow_ota_download_driver URL DIR NAME CA_BUNDLE RETRIES STALL_SECONDS [CANCEL_AT_PERCENT]
// prints "progress N" for each percentage and "finish CODE" at the end, then exits. With
// CANCEL_AT_PERCENT the task is cancelled and released once that percentage is reached, and the
// driver prints "cancelled" and exits a moment later.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "components/event_cpp/loop.h"
#include "ota/https_task.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s URL DIR NAME CA_BUNDLE RETRIES STALL_SECONDS [CANCEL_AT_PERCENT]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::shared_ptr<velk::event_cpp::Loop> loop(velk::event_cpp::Loop::New(velk::event_cpp::kLibeventLoop));
  int cancelAt = argc > 7 ? std::atoi(argv[7]) : -1;
  auto task = std::make_shared<velk::HttpsTask>(loop, std::atoi(argv[5]), std::atoi(argv[6]));
  task->setCaBundle(argv[4]);
  task->setProgressCallback([&](uint8_t p) {
    std::printf("progress %d\n", p);
    if (cancelAt >= 0 && p >= cancelAt && task) {
      // Not from inside libcurl's callback: on the next loop turn, as a cloud request would.
      cancelAt = -1;
      loop->runInLoop([&] {
        task->cancel();
        std::shared_ptr<velk::HttpsTask> gone = std::move(task);
        loop->runInLoop([gone] {});
        std::printf("cancelled\n");
        loop->exit({0, 300000});
      });
    }
  });
  task->setFinishCallback([&](int code) {
    std::printf("finish %d\n", code);
    loop->exit({0, 0});
  });
  if (!task->perform(argv[1], argv[2], argv[3])) {
    std::printf("perform failed\n");
    return 1;
  }
  loop->run(true);
  task.reset();
  return 0;
}
