/* vyr_link: a network link between two network namespaces, for benchmarks.
 *
 * Opens one TUN device in each of two named network namespaces and forwards every IP packet
 * read from one device to the other, after a one-way delay, with optional random loss,
 * duplication, reordering and a rate limit (token bucket with a bounded queue, like a router's
 * bottleneck). The kernel on our machines has no netem; this program stands in for it.
 *
 *   vyr_link --ns-a NS --dev-a DEV --ns-b NS --dev-b DEV [--delay-ms D] [--loss P]
 *            [--dup P] [--reorder P] [--reorder-ms R] [--rate-mbit M] [--queue-kb Q] [--seed S]
 *            [--trace FILE]
 *
 * D is the one-way delay in each direction (RTT = 2 D), P are shares from 0 to 1 applied in each
 * direction independently, a reordered packet is held R ms longer than the others, M limits each
 * direction to M Mbit/s, and Q bounds the bytes waiting for the rate limit (tail drop).
 * With --trace, each packet delivered is written to FILE as "direction microseconds bytes"
 * (direction 0 is a to b), and for IPv4 UDP the payload's first 5 bytes in hex, to see how a
 * transfer ramps up. Addresses and routes are set by the caller (`ip -n NS addr add ... dev DEV`); the devices exist
 * as long as this program runs. SIGINT/SIGTERM end it; it prints its counters on standard error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define MAX_PACKET 65536

struct packet {
    uint64_t due_ns; /* when it is written to the far device */
    uint64_t order;  /* tie-break: keeps equal due times in arrival order */
    size_t len;
    unsigned char *data;
};

/* A min-heap of packets by due time: one per direction. */
struct heap {
    struct packet *items;
    size_t n, cap;
};

static void heap_push(struct heap *h, struct packet p) {
    if (h->n == h->cap) {
        h->cap = h->cap ? h->cap * 2 : 1024;
        h->items = realloc(h->items, h->cap * sizeof *h->items);
        if (!h->items) { perror("realloc"); exit(1); }
    }
    size_t i = h->n++;
    h->items[i] = p;
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        struct packet *a = &h->items[parent], *b = &h->items[i];
        if (a->due_ns < b->due_ns || (a->due_ns == b->due_ns && a->order < b->order)) break;
        struct packet t = *a; *a = *b; *b = t;
        i = parent;
    }
}

static struct packet heap_pop(struct heap *h) {
    struct packet top = h->items[0];
    h->items[0] = h->items[--h->n];
    size_t i = 0;
    for (;;) {
        size_t l = 2 * i + 1, r = l + 1, m = i;
        if (l < h->n && (h->items[l].due_ns < h->items[m].due_ns ||
                         (h->items[l].due_ns == h->items[m].due_ns && h->items[l].order < h->items[m].order))) m = l;
        if (r < h->n && (h->items[r].due_ns < h->items[m].due_ns ||
                         (h->items[r].due_ns == h->items[m].due_ns && h->items[r].order < h->items[m].order))) m = r;
        if (m == i) break;
        struct packet t = h->items[m]; h->items[m] = h->items[i]; h->items[i] = t;
        i = m;
    }
    return top;
}

struct direction {
    int from, to;
    struct heap queue;
    uint64_t rate_free_ns; /* when the rate limiter has sent everything accepted so far */
    uint64_t forwarded, lost, duplicated, reordered, tail_dropped;
    int index;
};

static struct {
    uint64_t delay_ns, reorder_extra_ns;
    double loss, dup, reorder;
    double rate_bps; /* 0: unlimited */
    uint64_t queue_bytes;
} cfg = {.delay_ns = 10000000ull, .reorder_extra_ns = 5000000ull, .queue_bytes = 256 * 1024};

static FILE *trace;
static uint64_t trace_start;

static volatile sig_atomic_t stop;
static void on_signal(int sig) { (void)sig; stop = 1; }

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* xorshift64*: reproducible with --seed. */
static uint64_t rng_state = 88172645463325252ull;
static double chance(void) {
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return (double)((rng_state * 2685821657736338717ull) >> 11) / 9007199254740992.0;
}

/* Creates the TUN device `dev` inside the namespace `ns` and comes back to our own namespace. */
static int open_tun(const char *ns, const char *dev) {
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    char path[512];
    snprintf(path, sizeof path, "/var/run/netns/%s", ns);
    int target = open(path, O_RDONLY | O_CLOEXEC);
    if (self < 0 || target < 0) { fprintf(stderr, "vyr_link: namespace %s: %s\n", ns, strerror(errno)); exit(1); }
    if (setns(target, CLONE_NEWNET) != 0) { perror("setns"); exit(1); }
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) { perror("/dev/net/tun"); exit(1); }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) { fprintf(stderr, "vyr_link: TUNSETIFF %s: %s\n", dev, strerror(errno)); exit(1); }
    if (setns(self, CLONE_NEWNET) != 0) { perror("setns back"); exit(1); }
    close(self);
    close(target);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

static uint64_t order_counter;

static void enqueue(struct direction *d, const unsigned char *buf, size_t len, uint64_t now) {
    if (cfg.loss > 0 && chance() < cfg.loss) { d->lost++; return; }
    uint64_t depart = now;
    if (cfg.rate_bps > 0) {
        uint64_t start = d->rate_free_ns > now ? d->rate_free_ns : now;
        /* bytes still waiting for the limiter */
        double backlog = (double)(start - now) * cfg.rate_bps / 8e9;
        if (backlog + (double)len > (double)cfg.queue_bytes) { d->tail_dropped++; return; }
        depart = start + (uint64_t)((double)len * 8e9 / cfg.rate_bps);
        d->rate_free_ns = depart;
    }
    int copies = 1;
    if (cfg.dup > 0 && chance() < cfg.dup) { copies = 2; d->duplicated++; }
    for (int c = 0; c < copies; c++) {
        struct packet p = {.due_ns = depart + cfg.delay_ns, .order = order_counter++, .len = len};
        if (cfg.reorder > 0 && chance() < cfg.reorder) { p.due_ns += cfg.reorder_extra_ns; d->reordered++; }
        p.data = malloc(len);
        if (!p.data) { perror("malloc"); exit(1); }
        memcpy(p.data, buf, len);
        heap_push(&d->queue, p);
    }
}

static void deliver(struct direction *d, uint64_t now) {
    while (d->queue.n > 0 && d->queue.items[0].due_ns <= now) {
        struct packet p = heap_pop(&d->queue);
        /* A full device queue drops the packet, as a real interface would. */
        if (write(d->to, p.data, p.len) == (ssize_t)p.len) d->forwarded++;
        if (trace) {
            fprintf(trace, "%d %llu %zu", d->index, (unsigned long long)((now - trace_start) / 1000), p.len);
            /* IPv4 UDP: the payload's first 5 bytes too (a VYR datagram's type and flow). */
            const unsigned char *ip = p.data;
            size_t ihl = p.len > 0 ? (size_t)(ip[0] & 0x0f) * 4 : 0;
            if (p.len >= ihl + 8 + 5 && (ip[0] >> 4) == 4 && ip[9] == 17)
                for (int k = 0; k < 5; k++) fprintf(trace, "%s%02x", k ? "" : " ", ip[ihl + 8 + k]);
            fputc('\n', trace);
        }
        free(p.data);
    }
}

static void usage(void) {
    fprintf(stderr, "usage: vyr_link --ns-a NS --dev-a DEV --ns-b NS --dev-b DEV [--delay-ms D] [--loss P]\n"
                    "                [--dup P] [--reorder P] [--reorder-ms R] [--rate-mbit M] [--queue-kb Q] [--seed S]\n"
                    "                [--trace FILE]\n");
    exit(2);
}

int main(int argc, char **argv) {
    const char *ns_a = NULL, *dev_a = NULL, *ns_b = NULL, *dev_b = NULL;
    for (int i = 1; i < argc; i++) {
        const char *k = argv[i];
        if (i + 1 >= argc) usage();
        const char *v = argv[++i];
        if (!strcmp(k, "--ns-a")) ns_a = v;
        else if (!strcmp(k, "--dev-a")) dev_a = v;
        else if (!strcmp(k, "--ns-b")) ns_b = v;
        else if (!strcmp(k, "--dev-b")) dev_b = v;
        else if (!strcmp(k, "--delay-ms")) cfg.delay_ns = (uint64_t)(atof(v) * 1e6);
        else if (!strcmp(k, "--loss")) cfg.loss = atof(v);
        else if (!strcmp(k, "--dup")) cfg.dup = atof(v);
        else if (!strcmp(k, "--reorder")) cfg.reorder = atof(v);
        else if (!strcmp(k, "--reorder-ms")) cfg.reorder_extra_ns = (uint64_t)(atof(v) * 1e6);
        else if (!strcmp(k, "--rate-mbit")) cfg.rate_bps = atof(v) * 1e6;
        else if (!strcmp(k, "--queue-kb")) cfg.queue_bytes = (uint64_t)(atof(v) * 1024);
        else if (!strcmp(k, "--seed")) rng_state = strtoull(v, NULL, 10) | 1;
        else if (!strcmp(k, "--trace")) {
            trace = fopen(v, "w");
            if (!trace) { perror(v); return 1; }
        }
        else usage();
    }
    if (!ns_a || !dev_a || !ns_b || !dev_b) usage();

    struct direction dirs[2];
    memset(dirs, 0, sizeof dirs);
    int fa = open_tun(ns_a, dev_a), fb = open_tun(ns_b, dev_b);
    dirs[0].from = fa; dirs[0].to = fb;
    dirs[1].from = fb; dirs[1].to = fa; dirs[1].index = 1;
    trace_start = now_ns();
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    fprintf(stderr, "vyr_link: ready\n");

    static unsigned char buf[MAX_PACKET];
    struct pollfd pfd[2] = {{.fd = fa, .events = POLLIN}, {.fd = fb, .events = POLLIN}};
    while (!stop) {
        uint64_t now = now_ns();
        uint64_t next = UINT64_MAX;
        for (int i = 0; i < 2; i++)
            if (dirs[i].queue.n > 0 && dirs[i].queue.items[0].due_ns < next) next = dirs[i].queue.items[0].due_ns;
        struct timespec ts, *tsp = NULL;
        if (next != UINT64_MAX) {
            uint64_t wait = next > now ? next - now : 0;
            ts.tv_sec = (time_t)(wait / 1000000000ull);
            ts.tv_nsec = (long)(wait % 1000000000ull);
            tsp = &ts;
        }
        int r = ppoll(pfd, 2, tsp, NULL);
        if (r < 0 && errno != EINTR) { perror("ppoll"); break; }
        now = now_ns();
        for (int i = 0; i < 2; i++) {
            if (!(pfd[i].revents & POLLIN)) continue;
            for (int burst = 0; burst < 64; burst++) {
                ssize_t n = read(dirs[i].from, buf, sizeof buf);
                if (n <= 0) break;
                enqueue(&dirs[i], buf, (size_t)n, now);
            }
        }
        deliver(&dirs[0], now);
        deliver(&dirs[1], now);
    }
    if (trace) fclose(trace);
    for (int i = 0; i < 2; i++)
        fprintf(stderr, "vyr_link: %s->%s forwarded=%llu lost=%llu duplicated=%llu reordered=%llu tail_dropped=%llu\n",
                i == 0 ? dev_a : dev_b, i == 0 ? dev_b : dev_a, (unsigned long long)dirs[i].forwarded,
                (unsigned long long)dirs[i].lost, (unsigned long long)dirs[i].duplicated,
                (unsigned long long)dirs[i].reordered, (unsigned long long)dirs[i].tail_dropped);
    return 0;
}
