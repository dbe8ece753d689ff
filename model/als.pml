/*
 * The run-control protocol of liborel-als: client calls, the worker thread, the reading
 * handshake, the looper wake and the joins. Modelled from
 *   src/engine/RunControl.cpp       ALSRun, ALSDeRegister, ALSCleanup, CheckThreadStatus,
 *                                   SensorControl, wakeLooper, publishLooper
 *   src/engine/ReadingHandshake.cpp ALSReadSensor, SetLooperHalt, releaseReaders
 *   src/engine/Worker.cpp           ProcessNativeLightSensorWork, openEventQueue, runLoop,
 *                                   drainQueue
 *   src/engine/Reconnection.cpp     reconnToServer (as one step: it ignores the run state)
 * model/README.md lists, step by step, the lines each part stands for.
 *
 * Build options (spin -D...):
 *   NOFINAL   no final ALSCleanup: runs may end with the worker blocked, for the LTL runs
 *   LTL_*     the parts of the LTL property at the end
 *   OLD_*, MUTANT_*   the code as it was before a fix, or with a fault put in on purpose:
 *             model/check makes sure that each one is caught, so that no property is vacuous
 */

/* ---- bounds ---- */
#ifndef OPS
#define OPS 2          /* calls per controller */
#endif
#ifndef READS
#define READS 1        /* reads per reader */
#endif
#ifndef READERS
#define READERS 1      /* reader threads */
#endif
#define MAXW 2         /* worker threads that can be started in one run */
#ifndef MAXEVENTS
#define MAXEVENTS 1    /* events the service sends */
#endif
#ifndef SPURIOUS
#define SPURIOUS 1     /* spurious condition-variable wake-ups in one run */
#endif
#ifndef FAULTS
#define FAULTS 1       /* worker faults in one run: no sensor, no queue, failed reconnection */
#endif
#ifndef CREATE_FAILS
#define CREATE_FAILS 1 /* refused thread creations in one run */
#endif
#ifndef HANGUPS
#define HANGUPS 1      /* hang-ups by the service in one run */
#endif

#define NONE 255
mtype = { STOPPED, RUNNING, PAUSED };            /* NativeLightSensor::ThreadStatus */
mtype = { POLL_WAKE, POLL_INPUT, POLL_HANGUP };  /* ALooper_pollOnce outcomes modelled */

/* ---- mutexes: owner pid, NONE when free ---- */
byte statusLock = NONE;   /* mStatusLock */
byte dataLock = NONE;     /* mDataLock */
byte looperLock = NONE;   /* mLooperLock */

/* ---- condition variables: one bit per waiting pid ---- */
int statusCond = 0;       /* mStatusCond, with mStatusLock */
int dataCond = 0;         /* mDataCond, with mDataLock */
int exitCond = 0;         /* mExitCond, with mStatusLock */

/* ---- guarded by mStatusLock ---- */
mtype status = STOPPED;   /* mThreadStatus */
bit threadRunning = 0;    /* mThreadRunning */
bit joinable = 0;         /* mThreadJoinable */
byte started = 0;         /* mWorkersStarted */
byte ended = 0;           /* mWorkersEnded */
byte threadId = 0;        /* mThread: which worker */

/* ---- guarded by mDataLock ---- */
bit dataReady = 0;        /* mDataReady */
bit looperHalt = 0;       /* mLooperHalt */
#ifdef OLD_LIVE_AFTER_START
short live = 0;           /* the old mLiveWorkers: counted by ALSRun after mStatusLock */
#else
byte released = 0;        /* mWorkersReleased */
#endif
byte forcedWakes = 0;     /* mForcedWakes */

/* ---- guarded by mLooperLock ---- */
byte looper = 0;          /* mLooper: 0 null, w + 1 the looper of worker w */

/* ---- the looper's wake (an eventfd): sticky until a poll takes it ---- */
bit wake[MAXW];

/* ---- the worker's own ---- */
bit sensorEnabled = 0;    /* mSensorEnabled */

/* ---- the event connection, as the service and the queue see it ---- */
bit connUp = 0;           /* mQueue != null, with a connection */
bit svcEnabled = 0;       /* the service has the light sensor enabled on it */
byte pending = 0;         /* events waiting in the channel */
bit hungUp = 0;           /* the service closed its end */

/* ---- budgets and ghosts ---- */
byte spuriousLeft = SPURIOUS;
byte faultsLeft = FAULTS;
byte createFailsLeft = CREATE_FAILS;
byte eventsLeft = MAXEVENTS;   /* events the service may still send */
byte hangUpsLeft = HANGUPS;    /* hang-ups it may still make */
bit exited[MAXW];         /* the thread has returned: pthread_join may return */
bit joined[MAXW];         /* pthread_join has returned for it: at most one joiner each */
bit workerDone[MAXW];     /* the worker has taken its very last step */
bit freed[MAXW];          /* the worker has released the readers, its last word to them */
byte reading = 0;         /* one bit per reader pid inside ALSReadSensor */
byte told = 0;            /* one bit per reader pid: since its read began, something may
                           * end it: a publish, a forced wake, a halt, a worker's release
                           * of readers, or its one wait ending spuriously */
bit pauseServed = 0;      /* the worker switched off for a pause not yet resumed */
bit stale = 0;            /* events wait in the channel that were there when a resume lifted
                           * a pause the worker had served: they came before the resume */
byte controllersDone = 0;

inline lock(m) { atomic { m == NONE -> m = _pid } }
inline unlock(m) { assert(m == _pid); m = NONE }

/* A critical section runs as one step: nobody else can touch what the mutex guards in
 * between, so finer steps would only multiply states. A section that blocks (a wait, or a
 * join with the mutex held) loses atomicity there, as Promela defines it, and the mutex stays
 * taken for others exactly as long as the code holds it. */

/* pthread_cond_wait: joins the waiters and lets go of the mutex in one step; leaves when
 * signalled or, within the budget, spuriously; takes the mutex again. */
inline cond_wait(cv, m) {
    atomic { assert(m == _pid); cv = cv | (1 << _pid); m = NONE };
    atomic {
        if
        :: (cv & (1 << _pid)) == 0 -> skip
        :: spuriousLeft > 0 ->
            spuriousLeft--; cv = cv & ~(1 << _pid);
            told = told | (reading & (1 << _pid))   /* for a reader, a reason to return */
        fi
    };
    lock(m)
}

/* pthread_cond_signal: wakes one waiter, any of them. */
inline cond_signal(cv) {
    atomic {
        if
        :: cv == 0 -> skip
        :: (cv & 1) != 0 -> cv = cv & ~1
        :: (cv & 2) != 0 -> cv = cv & ~2
        :: (cv & 4) != 0 -> cv = cv & ~4
        :: (cv & 8) != 0 -> cv = cv & ~8
        :: (cv & 16) != 0 -> cv = cv & ~16
        :: (cv & 32) != 0 -> cv = cv & ~32
        :: (cv & 64) != 0 -> cv = cv & ~64
        :: (cv & 128) != 0 -> cv = cv & ~128
        :: (cv & 256) != 0 -> cv = cv & ~256
        :: (cv & 512) != 0 -> cv = cv & ~512
        fi
    }
}

inline cond_broadcast(cv) { cv = 0 }

/* pthread_join: returns once the thread has returned; each thread is joined at most once. */
inline joinOnce(t) {
    exited[t] == 1;
    assert(!joined[t]);
    joined[t] = 1
}

/* ---- RunControl.cpp ---- */

/* wakeLooper: the wake is given with mLooperLock held, to the looper published. */
inline wakeLooper() {
    atomic {
        lock(looperLock);
        if
        :: looper != 0 -> wake[looper - 1] = 1
        :: else -> skip
        fi;
        unlock(looperLock)
    }
}

inline publishLooper(l) { atomic { lock(looperLock); looper = l; unlock(looperLock) } }

/* ALSRun. An ended worker's handle is claimed under mStatusLock (so this call is its one
 * joiner) and joined without it; then everything is looked at again, since another call may
 * have started a worker meanwhile. The relock and the new look are one step, as any section. */
inline ALSRun() {
    do
    :: atomic {
        lock(statusLock);
        if
        :: started != ended ->
            if
            :: status == PAUSED ->
                status = RUNNING;
                stale = (pauseServed && pending > 0);
                pauseServed = 0;
                cond_signal(statusCond)
            :: else -> skip
            fi
        :: else ->
            if
#ifdef MUTANT_RUN_JOIN_UNCLAIMED
            :: joinable -> join = 1; thread = threadId   /* still joinable while it joins */
#else
            :: joinable -> join = 1; thread = threadId; joinable = 0   /* claimed */
#endif
            :: else ->
                status = RUNNING;
                if
                :: started < MAXW ->
                    threadId = started;
                    run Worker(started);
                    joinable = 1;
                    started++;
#ifdef OLD_LIVE_AFTER_START
                    startedNow = 1;
#endif
                    pauseServed = 0
                :: createFailsLeft > 0 ->   /* platform_thread_create fails */
                    createFailsLeft--;
                    status = STOPPED
                :: started >= MAXW && createFailsLeft == 0 ->   /* past the model's bound */
                    status = STOPPED
                fi
            fi
        fi;
        unlock(statusLock)
       };
       if
       :: join ->   /* pthread_join, mStatusLock not held */
#ifdef MUTANT_RUN_JOIN_UNCLAIMED
           atomic { joinOnce(thread); lock(statusLock); joinable = 0; unlock(statusLock);
                    join = 0; thread = 0 }
#else
           atomic { joinOnce(thread); join = 0; thread = 0 }
#endif
       :: else -> break
       fi
    od;
#ifdef OLD_LIVE_AFTER_START
    /* the old second step: the live worker counted under mDataLock, after mStatusLock */
    if
    :: startedNow -> atomic { lock(dataLock); live++; unlock(dataLock); startedNow = 0 }
    :: else -> skip
    fi
#endif
}

/* ALSDeRegister */
inline ALSDeRegister() {
    atomic {
        lock(statusLock);
#ifdef OLD_PAUSE_OVERRIDES_STOP
        status = PAUSED;
#else
        /* a stop under way wins */
        if
        :: !(status == STOPPED && started != ended) -> status = PAUSED
        :: else -> skip
        fi;
#endif
        unlock(statusLock)
    };
    atomic {
        lock(dataLock);
        dataReady = 1;
        forcedWakes++;
        told = reading;
#ifdef OLD_PAUSE_SIGNALS_ONE
        cond_signal(dataCond);
#else
        cond_broadcast(dataCond);
#endif
        assert(dataCond == 0);   /* every reader waiting is released */
        unlock(dataLock)
    };
#ifndef MUTANT_NO_PAUSE_WAKE
    wakeLooper()
#endif
}

/* ALSCleanup; asserts that it returns only once the worker it stopped has ended. */
inline ALSCleanup() {
    atomic {
    lock(statusLock);
    if
    :: threadRunning || started != ended ->
        status = STOPPED;
        cond_signal(statusCond)
    :: else -> skip
    fi;
    target = started;
    join = joinable;
    thread = threadId;
    joinable = 0;
    stopping = (started != ended);   /* ghost: the worker started last is active */
    unlock(statusLock)
    };
    wakeLooper();
    if
#ifdef MUTANT_CLEANUP_NO_JOIN
    :: join -> joined[thread] = 1   /* pthread_detach: the handle given up, nothing waited for */
#else
    :: join -> atomic { joinOnce(thread) }   /* pthread_join */
#endif
    :: else ->
        atomic {
        lock(statusLock);
        do
        :: ended < target -> cond_wait(exitCond, statusLock)
        :: else -> break
        od;
        unlock(statusLock)
        }
    fi;
    atomic {
        if
        :: stopping -> assert(workerDone[target - 1])
        :: else -> skip
        fi;
        assert(ended >= target);
        target = 0; join = 0; thread = 0; stopping = 0   /* locals forgotten: fewer states */
    }
}

/* A request to the service, which may wait for its deadline: no lock that a reader or a
 * control call takes may be held across it. */
inline serviceCall() {
    assert(statusLock != _pid && dataLock != _pid && looperLock != _pid)
}

/* SensorControl, worker only; the assertion is the pause property. */
inline SensorControl(enable) {
    if
    :: sensorEnabled && !enable ->
        if
        :: connUp ->
            serviceCall();
            svcEnabled = 0
        :: else -> skip
        fi;
        sensorEnabled = 0
    :: !sensorEnabled && enable ->
        if
        :: connUp ->
            serviceCall();
            assert(!pauseServed);   /* a served pause keeps it off until a resume */
#ifndef OLD_KEEPS_QUEUED
            /* SensorEventQueue::enableSensor with no sensor on: the channel's events go */
            pending = 0; stale = 0;
#endif
            svcEnabled = 1
        :: else -> skip
        fi;
        sensorEnabled = 1
    :: else -> skip
    fi
}

/* CheckThreadStatus, and runLoop's return when it says to stop: one step up to a wait. A pause
 * is served with the sensor switched off without mStatusLock, then the state is looked at again
 * under it before the wait: a resume or a stop may have come meanwhile. The ghost heldInput
 * marks an event that the poll returned and a pause came before it was handled. */
inline CheckOrLeave() {
    atomic {
    lock(statusLock);
    goOn = 1;
    if
    :: status == STOPPED -> goOn = 0
    :: status == RUNNING -> skip
    :: status == PAUSED ->
        pausing = 1;
        if
        :: result == POLL_INPUT -> heldInput = 1
        :: else -> skip
        fi;
#ifdef OLD_OFF_UNDER_LOCK
        SensorControl(0);   /* the switch with mStatusLock held */
        pauseServed = 1;
        do
        :: status == PAUSED -> cond_wait(statusCond, statusLock)
        :: else -> break
        od
#else
        unlock(statusLock)
#endif
    fi
    };
#ifndef OLD_OFF_UNDER_LOCK
    if
    :: pausing ->
        atomic {
            SensorControl(0);
            if
            :: status != RUNNING -> pauseServed = 1   /* not lifted (a stop does not lift it) */
            :: else -> skip
            fi
        };
        atomic {
            lock(statusLock);
            do
            :: status == PAUSED -> pauseServed = 1; cond_wait(statusCond, statusLock)
            :: else -> break
            od
        }
    :: else -> skip
    fi;
#endif
    atomic {
#ifdef OLD_STOP_ENDS_PAUSE
    if
    :: pausing -> goOn = (status != STOPPED)   /* a stop ends the loop here, at either check */
    :: else -> skip
    fi;
#endif
    /* otherwise, whatever the new state: the result in hand is handled */
    pausing = 0;
    unlock(statusLock);
    if
    :: !goOn -> goto exitSteps
    :: else -> skip
    fi
    }
}

/* runLoop's stopEndedPause, and its return when it says so: with the sensor off, which in the
 * loop is only after a pause, whether the state says stopped. The old forms had no such look:
 * OLD_STOP_AT_NEXT_CHECK went on, OLD_STOP_ENDS_PAUSE had left at the check already. */
inline LeaveIfStopEndedPause() {
#if !defined(OLD_STOP_AT_NEXT_CHECK) && !defined(OLD_STOP_ENDS_PAUSE)
    atomic {
        if
        :: !sensorEnabled ->
            lock(statusLock);
            stopSeen = (status == STOPPED);
            unlock(statusLock);
            if
            :: stopSeen -> stopSeen = 0; goto exitSteps
            :: else -> skip
            fi
        :: else -> skip
        fi
    }
#else
    skip
#endif
}

/* ---- ReadingHandshake.cpp ---- */

inline SetLooperHaltBody(h) {
    lock(dataLock);
    looperHalt = h;
    if
    :: h -> told = reading; cond_signal(dataCond)
    :: else -> skip
    fi;
    unlock(dataLock)
}

inline SetLooperHalt(h) { atomic { SetLooperHaltBody(h) } }

inline releaseReaders(w) {
    atomic {
        lock(dataLock);
#ifdef OLD_LIVE_AFTER_START
        live--;
#else
        released++;
#endif
        freed[w] = 1;
        told = reading;
#ifdef MUTANT_RELEASE_SIGNALS_ONE
        cond_signal(dataCond);
#else
        cond_broadcast(dataCond);
#endif
        unlock(dataLock)
    }
}

/* ALSReadSensor: the value itself is left out; the tests check values. The assertion is the
 * property that a read which sees sensing running waits for the worker it sees started. */
inline ALSReadSensor() {
    atomic {
        lock(dataLock);
        wakesSeen = forcedWakes;
        reading = reading | (1 << _pid);
        unlock(dataLock)
    };
    /* the start count with the state; in the old form a ghost, to state the property */
    atomic {
        lock(statusLock); seen = status; startedSeen = started; unlock(statusLock);
        if
        :: seen != RUNNING ->   /* returns at once; the ghosts are done with it */
            reading = reading & ~(1 << _pid); told = told & ~(1 << _pid);
            wakesSeen = 0; startedSeen = 0
        :: else -> skip
        fi
    };
    if
    :: seen != RUNNING -> seen = 0
    :: else ->
        seen = 0;
        atomic {
        lock(dataLock);
        if
        :: !dataReady ->
            /* every worker started by then released: nobody to publish; a wake forced since
             * the read began counts too */
            if
#if defined(OLD_LIVE_AFTER_START) && defined(OLD_ONE_FORCED_WAKE)
            :: live > 0 -> cond_wait(dataCond, dataLock)
#elif defined(OLD_LIVE_AFTER_START)
            :: live > 0 && forcedWakes == wakesSeen -> cond_wait(dataCond, dataLock)
#elif defined(OLD_ONE_FORCED_WAKE)
            :: startedSeen > released -> cond_wait(dataCond, dataLock)
#else
            :: startedSeen > released && forcedWakes == wakesSeen ->
                cond_wait(dataCond, dataLock)
#endif
            :: else -> skip
            fi;
            if
            :: looperHalt -> halted = 1
            :: else -> skip
            fi
        :: else -> skip
        fi;
        /* It saw running with worker startedSeen - 1 started (running is only ever set with
         * a start, or with a worker active): it returns on a value published (one left
         * ready counts), a forced wake, a halt, that worker's release of the readers, or
         * its one wait ending spuriously; never on a value from before, with none of them. */
        assert(startedSeen > 0 && startedSeen <= MAXW);
        assert(dataReady || (told & (1 << _pid)) != 0 || freed[startedSeen - 1]);
        reading = reading & ~(1 << _pid);
        told = told & ~(1 << _pid);
        wakesSeen = 0;
        startedSeen = 0;
        if
        :: !halted -> dataReady = 0; unlock(dataLock)
        :: else -> unlock(dataLock)
        fi
        };
        if
        :: halted ->
            halted = 0;
            SetLooperHalt(0);
            atomic { lock(dataLock); dataReady = 0; unlock(dataLock) }
        :: else -> skip
        fi
    fi
}

/* ---- the event channel ---- */

inline openChannel() { atomic { connUp = 1; svcEnabled = 0; pending = 0; stale = 0; hungUp = 0 } }
inline closeChannel() { atomic { connUp = 0; svcEnabled = 0; pending = 0; stale = 0; hungUp = 0 } }

/* ---- Worker.cpp, Reconnection.cpp ---- */

proctype Worker(byte w) {
    bit goOn, already, stopSeen, pausing;
    bit heldInput;   /* ghost: see CheckOrLeave */
    mtype result;

    /* ProcessNativeLightSensorWork */
    atomic {
        lock(statusLock);
        if
        :: threadRunning ->   /* "Thread already running" */
            ended++;
            workerDone[w] = 1;
            cond_broadcast(exitCond);
            unlock(statusLock);
            already = 1
        :: else ->
            threadRunning = 1;
            unlock(statusLock)
        fi
    };
    if
    :: already -> releaseReaders(w); goto gone
    :: else -> skip
    fi;

    /* new SensorManager and getDefaultSensor (may find no light sensor), then openEventQueue:
     * publishLooper, and a queue (may fail) */
    if
    :: faultsLeft > 0 -> faultsLeft--; goto exitSteps   /* no light sensor */
    :: publishLooper(w + 1)
    fi;
    atomic {
        if
        :: faultsLeft > 0 -> faultsLeft--; goto exitSteps   /* no event queue */
        :: openChannel(); SensorControl(1)
        fi
    };

    /* runLoop */
top:
    do
    :: CheckOrLeave();
       atomic { LeaveIfStopEndedPause(); SensorControl(1) }   /* a stop is no resume */
       /* ALooper_pollOnce(-1). The service's events and its hang-up are drawn here, when the
        * worker looks: it reads its channel nowhere else, so when they came before does not
        * matter. A wake that is set when input is reported is taken with it. */
       atomic {
           if
           :: wake[w] -> wake[w] = 0; result = POLL_WAKE
           :: eventsLeft > 0 && connUp && svcEnabled && !hungUp ->
               eventsLeft--; pending++; wake[w] = 0; result = POLL_INPUT
           :: pending > 0 && connUp && !hungUp ->   /* events left in the channel */
               wake[w] = 0; result = POLL_INPUT
           :: hangUpsLeft > 0 && connUp && !hungUp ->
               hangUpsLeft--; hungUp = 1; wake[w] = 0; result = POLL_HANGUP
           :: hungUp -> wake[w] = 0; result = POLL_HANGUP
           fi
       };
       CheckOrLeave();
#ifndef OLD_HELD_AFTER_RESUME
       /* runLoop: events polled as a pause came, which a resume ended, are left to the
        * enable at the top of the loop, which drops them */
       atomic {
           if
           :: result == POLL_INPUT && !sensorEnabled ->
               lock(statusLock);
               stopSeen = (status == STOPPED);
               unlock(statusLock);
               if
               :: !stopSeen -> result = 0; heldInput = 0; goto top
               :: else -> stopSeen = 0
               fi
           :: else -> skip
           fi
       };
#endif
       if
       :: result == POLL_WAKE -> atomic { result = 0; SetLooperHaltBody(1) }
       :: result == POLL_INPUT ->
           atomic { result = 0; SetLooperHaltBody(0) };
           /* drainQueue: one event at a time, each published and signalled */
           do
           :: atomic {
                  pending > 0 ->
                  /* no event from before a resume is published after it, but for the read
                   * after a stop that came before the sensor was on again */
                  assert(!stale || status == STOPPED);
                  pending--;
                  lock(dataLock);
                  dataReady = 1;
                  told = reading;
                  cond_signal(dataCond);
                  unlock(dataLock)
              }
           :: pending == 0 -> heldInput = 0; break
           od
       :: result == POLL_HANGUP ->
           atomic { result = 0; SetLooperHaltBody(0) };
           /* a worker being stopped begins no reconnection; reconnToServer: the old queue
            * goes, then a new manager, sensor and queue */
           atomic {
#ifndef MUTANT_RECONNECT_WHEN_STOPPING
               LeaveIfStopEndedPause();
#endif
               closeChannel()
           };
           if
           :: faultsLeft > 0 ->   /* attempts spent, or no queue */
               atomic { faultsLeft--; SetLooperHaltBody(1) };
               break
           :: publishLooper(w + 1);
              atomic { openChannel(); sensorEnabled = 0; SensorControl(1) }
           fi
       fi
    od;

exitSteps:
    /* An event held through a pause is published before the worker ends, whatever ended the
     * pause. */
    assert(!heldInput);
    /* SensorControl(false), destroyEventQueue, publishLooper(nullptr): a wake given in
     * between lands on a looper that is never polled again, so they are one step here */
    atomic { SensorControl(0); closeChannel(); lock(looperLock); looper = 0; unlock(looperLock) };
    releaseReaders(w);
    atomic {
        lock(statusLock);
        threadRunning = 0;
        ended++;
        workerDone[w] = 1;
        cond_broadcast(exitCond);
        unlock(statusLock)
    };
gone:
    exited[w] = 1
}

/* ---- client threads ---- */
proctype Controller() {
    byte i;
    bit startedNow, join, stopping;   /* startedNow: the old form only */
    byte target, thread;
    for (i : 1 .. OPS) {
        if
        :: ALSRun()
        :: ALSDeRegister()
        :: ALSCleanup()
        fi
    };
    controllersDone++
}

proctype Reader() {
    byte i;
    mtype seen;
    bit halted;
    byte wakesSeen, startedSeen;
    for (i : 1 .. READS) {
        ALSReadSensor()
    }
}

init {
    bit join, stopping;
    byte target, thread;
    atomic {
        run Controller();
        run Controller();
        run Reader();
#if READERS > 1
        run Reader();
#endif
    };
#ifndef NOFINAL
    /* Once no client starts anything any more, a last stop must leave nothing running,
     * and release every reader (a reader left blocked is an invalid end state). */
    controllersDone == 2;
    ALSCleanup();
    assert(started == ended);
    assert(!svcEnabled && !connUp);
    assert(looper == 0);
    /* and every thread started has been joined (once: joinOnce) */
    assert(joined[0] == (started > 0) && joined[1] == (started > 1))
#endif
}

/* ---- LTL: finite runs stutter in their last state, so "eventually" must happen in them.
 * One formula of the parts asked for:
 *   LTL_PAUSE_SERVED      a pause with the sensor on (during a poll, say) switches it off
 *   LTL_READERS_PAUSED    no reader stays blocked while sensing is paused
 *   LTL_READERS_RELEASED  no reader stays blocked once no worker is left */
#if defined(LTL_PAUSE_SERVED) || defined(LTL_READERS_PAUSED) || defined(LTL_READERS_RELEASED)
ltl progress {
    true
#ifdef LTL_PAUSE_SERVED
    && [] ((status == PAUSED && svcEnabled) -> <> (!svcEnabled || status != PAUSED))
#endif
#ifdef LTL_READERS_PAUSED
    && [] ((dataCond != 0 && status == PAUSED) -> <> (dataCond == 0 || status != PAUSED))
#endif
#ifdef LTL_READERS_RELEASED
    && [] ((dataCond != 0 && started == ended) -> <> (dataCond == 0 || started != ended))
#endif
}
#endif
