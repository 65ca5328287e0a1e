// uploader.chassis: the watch over the pages of one flow's browser.
//
// A page whose renderer never answers (a script that never yields, a
// renderer that died while a page was being opened) holds every call of the
// library that needs it, for ever: the library waits for the renderer, and
// a cancelled call waits for the renderer to confirm its abort. No bound on
// the call itself helps, so the bound comes from outside: the browser's
// processes are ended (kill_driver_browsers), which fails every call pending
// on them, the cancelled ones among them. The flow then goes on as after any
// failed step, and its driver stops as usual.
//
// A page that does not answer is told apart from one that is slow by asking
// it: every kProbeEverySeconds, each open page of the watched browser is
// asked for a trivial evaluation in a world of its own (invisible to the
// page's scripts), and a step that only the browser answers (a new context,
// a new page) is counted as a question while it runs. A renderer that is busy but gets
// back to its event loop now and then answers within that time; the
// browser is ended only when a question has gone unanswered for
// _PAGE_SILENCE_TIMEOUT seconds (read at each look), or for
// kCancelledSilenceSeconds once the flow's task has been cancelled: a
// cancelled flow has no more use for a page that keeps its steps waiting.
// The total time of a flow, of a step or of a navigation is not bounded
// here.
//
// A step in flight when the browser was ended normally fails at once. One
// that a renderer dying at the wrong moment left waiting (a new page whose
// renderer died while it was being set up) does not: when such a step is
// still in flight kEscalateSeconds after the browser was ended, the driver
// is killed too, which fails every call still waiting on it.
//
// Looks are timers of the loop (no task is left pending when the loop
// closes); a probe is a task of its own that may be abandoned, so that it
// is never cancelled with the flow and its late outcome goes unreported.
#include "chassis.hpp"

#include <algorithm>
#include <memory>

namespace ravik::chassis {

using namespace nb::literals;

// Between two looks of a watch, in seconds.
constexpr double kLookSeconds = 0.5;
// Between two questions to a page that answers.
constexpr double kProbeEverySeconds = 1.0;
// How long a question may go unanswered once the flow is cancelled.
constexpr double kCancelledSilenceSeconds = 2.0;
// How long a step may stay in flight after its browser was ended.
constexpr double kEscalateSeconds = 2.0;

struct PageWatch::State {
    nb::object loop;
    nb::object owner;    // weak reference to the flow's task (None: no task)
    nb::object manager;  // the flow's driver handle
    nb::object browser;  // None until named
    nb::dict probes;     // page -> (probe task, loop time it was asked)
    int steps = 0;       // steps in flight that only the browser answers
    double step_since = 0.0;
    bool stopped = false;
    bool cut = false;
    double cut_after = 0.0;  // the bound that the silence reached
    double cut_at = 0.0;     // loop time of the cut
};

namespace {

using StatePtr = std::shared_ptr<PageWatch::State>;

void let_go(PageWatch::State &state) {
    state.stopped = true;
    state.loop = state.owner = state.manager = nb::none();
    state.browser = nb::none();
    state.probes = nb::dict();
}

// The bound that the silence of the pages is held to now.
double silence_bound(const PageWatch::State &state) {
    double bound = nb::cast<double>(G.get("_PAGE_SILENCE_TIMEOUT"));
    nb::object task = state.owner.is_none() ? nb::none() : state.owner();
    if (!task.is_none()) {
        nb::object cancelling = nb::getattr(task, "cancelling", nb::none());
        if (!cancelling.is_none() && truthy(cancelling()))
            bound = std::min(bound, kCancelledSilenceSeconds);
    }
    return bound;
}

// Asks the pages that have answered, and gives the longest time that a
// question (a probe, or a step in flight) has gone unanswered.
double silence_of(PageWatch::State &state, double now) {
    double silence = state.steps > 0 ? now - state.step_since : 0.0;
    if (state.browser.is_none())
        return silence;
    nb::dict probes;  // only the open pages are kept
    for (nb::handle context : state.browser.attr("contexts")) {
        for (nb::handle page : context.attr("pages")) {
            if (truthy(page.attr("is_closed")()))
                continue;
            nb::object entry = state.probes.attr("get")(page);
            if (!entry.is_none() && !truthy(entry[0].attr("done")())) {
                silence = std::max(silence, now - nb::cast<double>(entry[1]));
            } else if (entry.is_none() || now - nb::cast<double>(entry[1]) >= kProbeEverySeconds) {
                nb::object probe = start_abandonable(page.attr("evaluate")("0"));
                entry = nb::make_tuple(probe, now);
            }
            probes[page] = entry;
        }
    }
    state.probes = probes;
    return silence;
}

void look_again(const StatePtr &state);

void look(const StatePtr &state) {
    if (state->stopped)
        return;
    look_again(state);
    const double now = loop_time(state->loop);
    if (state->cut) {
        // Only a step that was in flight at the cut is waited for.
        if (state->steps == 0 || state->step_since > state->cut_at) {
            let_go(*state);
        } else if (now - state->cut_at >= kEscalateSeconds) {
            nb::object manager = state->manager;
            let_go(*state);
            kill_started_driver(manager);
        }
        return;
    }
    const double silence = silence_of(*state, now);
    const double bound = silence_bound(*state);
    if (silence < bound)
        return;
    state->cut = true;
    state->cut_after = bound;
    state->cut_at = now;
    state->browser = nb::none();
    state->probes = nb::dict();
    kill_driver_browsers(state->manager);
}

void look_again(const StatePtr &state) {
    look_later(state->loop, kLookSeconds, "look_at_pages", [state] { look(state); });
}

// Counts a step in flight for as long as it lives.
class Step {
public:
    explicit Step(PageWatch::State *state) : state_(state) {
        if (!state_ || state_->stopped)
            return;
        if (state_->steps++ == 0)
            state_->step_since = loop_time(state_->loop);
    }
    ~Step() {
        if (state_ && state_->steps > 0)
            --state_->steps;
    }
    Step(const Step &) = delete;
    Step &operator=(const Step &) = delete;

private:
    PageWatch::State *state_;
};

// `err` replaced by what `make` raises when `watch` has cut the browser and
// `err` is an ordinary error; an interrupt goes on (interrupt_over).
template <typename Make>
Error replaced_if_cut(const PageWatch &watch, Error err, Make make) {
    err = interrupt_over(err);
    if (!err || !watch.cut() || !err.matches(PyExc_Exception))
        return err;
    try {
        Handling handling(err);
        make();
    } catch (nb::python_error &e) {
        return Error(e);
    }
    return err;
}

}  // namespace

PageWatch PageWatch::start(nb::handle manager) {
    PageWatch watch;
    auto state = std::make_shared<State>();
    nb::object asyncio = G.get("asyncio");
    state->loop = asyncio.attr("get_running_loop")();
    nb::object task = asyncio.attr("current_task")();
    state->owner = task.is_none() ? nb::none() : import("weakref").attr("ref")(task);
    state->manager = nb::borrow(manager);
    state->browser = nb::none();
    watch.state_ = state;
    look_again(state);
    return watch;
}

void PageWatch::watch(nb::handle browser) const {
    if (state_ && !state_->stopped)
        state_->browser = nb::borrow(browser);
}

bool PageWatch::cut() const { return state_ && state_->cut; }

double PageWatch::cut_after() const { return state_ ? state_->cut_after : 0.0; }

void PageWatch::stop() const {
    if (state_ && !state_->stopped)
        let_go(*state_);
}

Coro answered(PageWatch watch, nb::object awaitable) {
    Step step(watch.state());
    nb::object value = co_await awaitable;
    co_return value;
}

Error undecided_if_cut(const PageWatch &watch, Error err) {
    return replaced_if_cut(watch, std::move(err),
                           [] { raise(G.get("LoginCheckError")("page")); });
}

Error timed_out_if_cut(const PageWatch &watch, Error err) {
    return replaced_if_cut(watch, std::move(err), [&watch] {
        nb::object text = nb::str("Page did not answer for {:g} s; its browser was ended")
                              .attr("format")(watch.cut_after());
        raise(import_from("patchright.async_api", "TimeoutError")(text));
    });
}

}  // namespace ravik::chassis
