"""Four users with the view role keep the API server's read seats busy on
the real unicorv binary (16 read seats): each runs eight clients that list
at a resource version the server has not reached, which waits for it (3 s)
holding its seat, over and over. Meanwhile an administrator's list, a
component's (the scheduler's own identity) and a fifth view user's small
list are each answered 200, never 429: each user holds at most its share of
the seats, a quarter is kept for administrators and components, and the last
part of what users share is for a user holding little."""
import unittest

from lib import bigmaps
from lib.wait import until

SEATS = 16
USERS = ["seated-%d" % i for i in range(4)]
CLIENTS_PER_USER = 8
# A version far past the store's: the list waits for it, then gives up.
WAITING = "/api/v1/namespaces/small/configmaps?resourceVersion=999999999"
SMALL = bigmaps.ViewersTest.SMALL
TRIES = 10
# Between a refused client's tries: many of them keep every freed seat taken.
PACE = 0.05


class FairSeatsTest(bigmaps.ViewersTest):
    ARGS = ("--extra-config", "apiserver.GenericServerRunOptions.MaxRequestsInFlight=%d" % SEATS)
    VIEWERS = USERS + ["fifth", "system:corv-scheduler"]

    def test_four_users_filling_the_seats_leave_room_for_others(self):
        jobs = [(self.contexts[u], WAITING) for u in USERS for _ in range(CLIENTS_PER_USER)]
        by_user = [range(i * CLIENTS_PER_USER, (i + 1) * CLIENTS_PER_USER) for i in range(len(USERS))]
        with bigmaps.Repeaters(self.u.port, jobs, pace=PACE) as lists:
            until("every user to meet the bound of its seats",
                  lambda: all(lists.saw(clients, 429) for clients in by_user), 60, pause=0.1)
            self.assert_others_answered([SMALL], TRIES)


if __name__ == "__main__":
    unittest.main()
