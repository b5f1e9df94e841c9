// Result and state codes of every scheduled unit of work (disk chunk, disk
// piece, machine task).
#pragma once

class Task_Base {
 public:
  enum Error {
    CODE_SUCCESS = 0,       // the task succeeded
    CODE_FAILED = 1,        // the task failed for good
    CODE_FAILED_RETRY = 2,  // the task failed and asks to be run again
  };

  enum State {
    STATE_INIT = 0,
    STATE_ENQUEUED = 1,
    STATE_DEQUEUED = 2,
    STATE_SUCCESS = 3,
    STATE_FAILED = 4,
    STATE_RUNNING = 5,
  };

  virtual ~Task_Base();
};
