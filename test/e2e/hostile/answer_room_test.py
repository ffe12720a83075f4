"""Four users with the view role on the real unicorv binary, with an answer
budget of 64 MB in all and 8 MB a user, and a 9 MB collection:

- each user's eight watches of the collection, never read, hold at most
  the user's part together: a watch's next event waits for room in it (the
  watch falls behind meanwhile, as a slow reader's does) rather than pass
  it. Meanwhile the administrator's reads, a component's (the scheduler's
  own identity) and a fifth view user's are each answered 200 at once.
  Before, each watch could pass its user's part by one event: four users'
  watches held 38 MB (54 MB on a slower build) where their parts are 32,
  beside the 9 MB of event encodings the watches share, and the fifth
  user's list could get 429."""
import unittest

from lib import bigmaps
from lib.wait import until

MB = 1 << 20
USERS = ["holding-%d" % i for i in range(4)]
PART = 8 * MB
WATCHES_PER_USER = 8
NS = "room"
WATCH = "/api/v1/namespaces/%s/configmaps?watch=1" % NS
SMALL = bigmaps.ViewersTest.SMALL
PROMPT_READS = [SMALL, SMALL + "/big-0?resourceVersion=0"]
TRIES = 5
# At once: well within the second a request waits for room.
PROMPT = 0.9
# What is held beside the users' parts: the encodings of the collection's
# events that the watches share (an owner of their own), and the others'
# answers (the held bytes read from /metrics among them).
SHARED_EVENTS = 10 * (900 * 1024 + 2048)
OTHERS = MB
# Long enough that nothing held is cut while the test runs.
WRITE_TIMEOUT = 600


class AnswerRoomTest(bigmaps.ViewersTest):
    ARGS = ("--extra-config", "apiserver.GenericServerRunOptions.MaxHeldAnswerMB=64",
            "--extra-config", "apiserver.GenericServerRunOptions.MaxHeldAnswerMBPerUser=8",
            "--extra-config", "apiserver.GenericServerRunOptions.WriteTimeout=%d" % WRITE_TIMEOUT)
    NS, MAPS, MAP_BYTES = NS, 10, 900 * 1024
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    def test_unread_watches_hold_at_most_their_users_parts(self):
        conns, began = bigmaps.open_silent(self.u.port, self.contexts, USERS, WATCHES_PER_USER, WATCH)
        try:
            samples = []

            def settled():
                # Every watch began, and what is held no longer grows: each
                # user's watches filled its part but for less than an event.
                samples.append(self.held())
                return (began()[0] and len(samples) > 5 and samples[-1] > len(USERS) * (PART - 2 * MB)
                        and samples[-1] - samples[-6] < MB)
            try:
                until("every watch under way and the held bytes settled", settled, 60, pause=0.2)
            except AssertionError as e:
                raise AssertionError("%s: held %r" % (e, samples[-6:])) from None
            self.assertLessEqual(max(samples), len(USERS) * PART + SHARED_EVENTS + OTHERS,
                                 "held past the users' parts: %r" % samples[-6:])
            self.assert_others_answered(PROMPT_READS, TRIES, PROMPT)
            self.assertLessEqual(self.held(), len(USERS) * PART + SHARED_EVENTS + OTHERS)
        finally:
            self.closed_and_given_back(conns)


if __name__ == "__main__":
    unittest.main()
