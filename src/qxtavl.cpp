// qxtavl: threaded AVL tree.
#include "src/qxtavl.h"

#include <cstdio>
#include <cstdlib>

#include "src/qxlogger.h"

namespace {

// Keeps items in a binary search tree whose two sides differ in height by at most one at each
// node, ordered by the caller's comparison. A link with no child below it is tagged as a thread
// and leads to the in-order neighbour, or is null at either end, so stepping through the items
// needs neither a stack nor parent pointers. Lookups descend from the root by the sign of the
// comparison; insertions and deletions also remember their path, then correct balances and rotate
// along it. The insert, replace and traverser-insert calls share one search-or-add routine. Nodes
// and table come from the table's allocator, while items are only pointers, released through a
// destroy callback when one is given.
const char kSource[] = "src\\qxtavl";

void* DefaultAllocate(qxtavl_allocator*, size_t size) { return malloc(size); }
void DefaultFree(qxtavl_allocator*, void* block) { free(block); }

// Writes and flushes stderr before calling the logger, so the message is out even if logging
// itself does not return.
[[noreturn]] void StopOnAssertion(int line, const char* text) {
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text, kSource, line);
    fflush(stderr);
    qxLogError(kSource, line, -1, nullptr, "Assertion failed: %s", text);
    abort();
}

// Needs a non-null node. The tag test ends the walk: a thread also holds a pointer, but it leads
// back up to a neighbour or is null.
inline qxtavl_node* Leftmost(qxtavl_node* p) {
    while (p->tag[0] == QXTAVL_CHILD) p = p->link[0];
    return p;
}

inline qxtavl_node* Rightmost(qxtavl_node* p) {
    while (p->tag[1] == QXTAVL_CHILD) p = p->link[1];
    return p;
}

// Hangs child where parent's link dir (or the root, without a parent) was.
inline void SetChild(qxtavl_table* tree, qxtavl_node* parent, int dir, qxtavl_node* child) {
    // Only the link changes, not the tag, so the parent's link must already be a child link; the
    // callers here always replace an existing child.
    if (parent)
        parent->link[dir] = child;
    else
        tree->root = child;
}

// Lifts y->link[h] above y. A link left without a child becomes a thread.
qxtavl_node* RotateSingle(qxtavl_node* y, int h) {
    // Balances are left to the caller. With y = 10, h = 0 and x = 5, node 5 ends on top with 10 as
    // its right child, and what lay between 5 and 10 becomes the left side of 10.
    qxtavl_node* x = y->link[h];
    if (x->tag[!h] == QXTAVL_CHILD) {
        y->link[h] = x->link[!h];
    } else {
        // x has no inner subtree to hand over, so x itself is now y's in-order neighbour on side h
        // and the link becomes a thread to it.
        y->link[h] = x;
        y->tag[h] = QXTAVL_THREAD;
        x->tag[!h] = QXTAVL_CHILD;
    }
    x->link[!h] = y;
    return x;
}

// y is two levels taller on side h. Rotates, sets the balances and returns the new root of the
// subtree; *heightKept tells whether the subtree kept its height (which only a deletion sees:
// the child on side h was balanced).
qxtavl_node* Rebalance(qxtavl_node* y, int h, bool* heightKept) {
    // s is the balance sign of side h: balance is the right height minus the left, so -1 means
    // taller on the left.
    const int s = h ? 1 : -1;
    qxtavl_node* x = y->link[h];
    if (x->balance == -s) {
        // x leans inwards: its inner child w goes above both.
        qxtavl_node* w = x->link[!h];
        // w's two subtrees are shared out between x and y. Where w has none, the link becomes a
        // thread to w: with y = 10, x = 5 and w = 7 childless, 7 rises, and both 5's right link
        // and 10's left link are threads to 7.
        if (w->tag[h] == QXTAVL_CHILD) {
            x->link[!h] = w->link[h];
        } else {
            x->link[!h] = w;
            x->tag[!h] = QXTAVL_THREAD;
        }
        if (w->tag[!h] == QXTAVL_CHILD) {
            y->link[h] = w->link[!h];
        } else {
            y->link[h] = w;
            y->tag[h] = QXTAVL_THREAD;
        }
        w->link[h] = x;
        w->tag[h] = QXTAVL_CHILD;
        w->link[!h] = y;
        w->tag[!h] = QXTAVL_CHILD;
        // w's taller side decides who ends up short. If w leaned to side h, x got the full subtree
        // and y the shorter one, so y now leans the other way; the last branch is the mirror case.
        if (w->balance == s) {
            x->balance = 0;
            y->balance = static_cast<signed char>(-s);
        } else if (w->balance == 0) {
            x->balance = 0;
            y->balance = 0;
        } else {
            x->balance = static_cast<signed char>(s);
            y->balance = 0;
        }
        w->balance = 0;
        *heightKept = false;
        return w;
    }
    RotateSingle(y, h);
    // A balanced x can occur only after a deletion. Its inner subtree is as tall as its outer one
    // and moves to y, so both nodes stay tilted and the subtree is as tall as before the deletion.
    if (x->balance == 0) {
        x->balance = static_cast<signed char>(-s);
        y->balance = static_cast<signed char>(s);
        *heightKept = true;
    } else {
        x->balance = 0;
        y->balance = 0;
        *heightKept = false;
    }
    return x;
}

// Never returns null: running out of memory ends the process. Both tags start as threads, but the
// links are unset and the caller must fill them in.
qxtavl_node* NewNode(qxtavl_table* tree, void* item) {
    qxtavl_node* n = static_cast<qxtavl_node*>(tree->alloc->allocate(tree->alloc, sizeof(qxtavl_node)));
    if (!n) {
        qxLogError(kSource, __LINE__, -2, nullptr, "probe: Unable to allocate tree node; out of memory");
        abort();
    }
    n->item = item;
    n->tag[0] = n->tag[1] = QXTAVL_THREAD;
    n->balance = 0;
    return n;
}

// The node holding the item equal to item, after inserting item when there was none.
qxtavl_node* ProbeNode(qxtavl_table* tree, void* item) {
    qxtavl_node* p = tree->root;
    if (!p) {
        qxtavl_node* n = NewNode(tree, item);
        n->link[0] = n->link[1] = nullptr;
        tree->root = n;
        tree->count = 1;
        return n;
    }

    // y: the last node on the path whose balance is not 0 (the root when there is none),
    // z and zdir: its parent and the direction from there; dirs: the path below y.
    qxtavl_node* y = p;
    qxtavl_node* z = nullptr;
    int zdir = 0;
    unsigned char dirs[QXTAVL_MAX_HEIGHT];
    int k = 0;
    qxtavl_node* q = nullptr;
    int qdir = 0;
    int dir = 0;
    // Restarting dirs at each unbalanced node is enough, because an insertion cannot change
    // heights above the lowest such node: it either evens out there or is repaired by one
    // rotation.
    for (;;) {
        int c = tree->compare(item, p->item, tree->param);
        if (c == 0) return p;
        if (p->balance != 0) {
            y = p;
            z = q;
            zdir = qdir;
            k = 0;
        }
        dir = c > 0;
        dirs[k++] = static_cast<unsigned char>(dir);
        if (p->tag[dir] == QXTAVL_THREAD) break;
        q = p;
        qdir = dir;
        p = p->link[dir];
    }

    qxtavl_node* n = NewNode(tree, item);
    // The new leaf takes over p's old thread on its outer side and points back to p on the other.
    // Inserting 7 to the right of 5 gives 7 the former successor of 5, and 5 as its predecessor.
    // This must precede the overwriting of p's link.
    n->link[dir] = p->link[dir];
    n->link[!dir] = p;
    p->tag[dir] = QXTAVL_CHILD;
    p->link[dir] = n;
    tree->count++;

    // Every node from y down to n grew on the side taken.
    qxtavl_node* s = y;
    for (int i = 0; s != n; i++) {
        s->balance += dirs[i] ? 1 : -1;
        s = s->link[dirs[i]];
    }

    // The nodes below y were balanced and now lean by one, so y alone can reach 2. One rebalancing
    // restores the old height, and nothing above z needs a change.
    if (y->balance == -2 || y->balance == 2) {
        bool kept;
        SetChild(tree, z, zdir, Rebalance(y, y->balance > 0, &kept));
    }
    return n;
}

void FreeSubtree(qxtavl_table* tree, qxtavl_node* n, qxtavl_item_func* destroy) {
    for (int d = 0; d < 2; d++)
        if (n->tag[d] == QXTAVL_CHILD) FreeSubtree(tree, n->link[d], destroy);
    if (destroy) destroy(n->item, tree->param);
    tree->alloc->free(tree->alloc, n);
}

// Copies src's subtree by its child links only; threads are set afterwards. On failure the
// partial subtree is released and null returned.
qxtavl_node* CopySubtree(qxtavl_table* tree, const qxtavl_node* src, qxtavl_copy_func* copy,
                         qxtavl_item_func* destroy) {
    qxtavl_node* n = static_cast<qxtavl_node*>(tree->alloc->allocate(tree->alloc, sizeof(qxtavl_node)));
    if (!n) return nullptr;
    n->item = src->item;
    if (copy) {
        // A null result from the copy callback counts as failure, just like a failed allocation.
        n->item = copy(src->item, tree->param);
        if (!n->item) {
            tree->alloc->free(tree->alloc, n);
            return nullptr;
        }
    }
    n->link[0] = n->link[1] = nullptr;
    n->tag[0] = n->tag[1] = QXTAVL_THREAD;
    n->balance = src->balance;
    for (int d = 0; d < 2; d++) {
        if (src->tag[d] != QXTAVL_CHILD) continue;
        qxtavl_node* child = CopySubtree(tree, src->link[d], copy, destroy);
        if (!child) {
            // Without a copy callback the items still belong to the source tree, so destroy must
            // not touch them. Only children already attached carry a child tag, so the release
            // covers just what was built.
            FreeSubtree(tree, n, copy ? destroy : nullptr);
            return nullptr;
        }
        n->link[d] = child;
        n->tag[d] = QXTAVL_CHILD;
    }
    return n;
}

// Points every thread of the subtree at its in-order neighbour; *prev is the node visited last.
void SetThreads(qxtavl_node* n, qxtavl_node** prev) {
    // An in-order walk: a left thread gets the node visited before, and that node's right thread
    // gets the current one. The first node's left thread receives the initial null.
    if (n->tag[0] == QXTAVL_CHILD)
        SetThreads(n->link[0], prev);
    else
        n->link[0] = *prev;
    if (*prev && (*prev)->tag[1] == QXTAVL_THREAD) (*prev)->link[1] = n;
    *prev = n;
    if (n->tag[1] == QXTAVL_CHILD) SetThreads(n->link[1], prev);
}

inline void* ItemOf(const qxtavl_node* n) { return n ? n->item : nullptr; }

}  // namespace

qxtavl_allocator qxtavl_allocator_default = {DefaultAllocate, DefaultFree};

qxtavl_table* qxtavl_create(qxtavl_compare_func* compare, void* param, qxtavl_allocator* alloc) {
    // The table keeps the allocator's address and uses it for every later allocation and release,
    // so a custom allocator must outlive the table.
    if (!alloc) alloc = &qxtavl_allocator_default;
    qxtavl_table* tree = static_cast<qxtavl_table*>(alloc->allocate(alloc, sizeof(qxtavl_table)));
    if (!tree) return nullptr;
    tree->root = nullptr;
    tree->compare = compare;
    tree->param = param;
    tree->alloc = alloc;
    tree->count = 0;
    return tree;
}

qxtavl_table* qxtavl_copy(const qxtavl_table* source, qxtavl_copy_func* copy,
                          qxtavl_item_func* destroy, qxtavl_allocator* alloc) {
    qxtavl_table* tree = qxtavl_create(source->compare, source->param, alloc ? alloc : source->alloc);
    if (!tree) return nullptr;
    if (source->root) {
        tree->root = CopySubtree(tree, source->root, copy, destroy);
        if (!tree->root) {
            tree->alloc->free(tree->alloc, tree);
            return nullptr;
        }
        qxtavl_node* last = nullptr;
        SetThreads(tree->root, &last);
        last->link[1] = nullptr;
        tree->count = source->count;
    }
    return tree;
}

void qxtavl_destroy(qxtavl_table* tree, qxtavl_item_func* destroy) {
    if (!tree) return;
    if (tree->root) {
        qxtavl_node* p = Leftmost(tree->root);
        while (p) {
            // The successor is found before p is released, since it is read from p's links. Going
            // in ascending order, the walk never returns to a released node.
            qxtavl_node* next = p->tag[1] == QXTAVL_THREAD ? p->link[1] : Leftmost(p->link[1]);
            if (destroy) destroy(p->item, tree->param);
            tree->alloc->free(tree->alloc, p);
            p = next;
        }
    }
    tree->alloc->free(tree->alloc, tree);
}

// Returns the address of the item slot inside the node, so a caller can tell a new item from an
// equal older one and overwrite it in place. A replacement must compare equal to keep the order.
void** qxtavl_probe(qxtavl_table* tree, void* item) { return &ProbeNode(tree, item)->item; }

// Null means the tree now holds this very pointer; otherwise the equal item already there is
// returned and the tree is unchanged.
void* qxtavl_insert(qxtavl_table* tree, void* item) {
    void** p = qxtavl_probe(tree, item);
    return *p == item ? nullptr : *p;
}

void* qxtavl_replace(qxtavl_table* tree, void* item) {
    void** p = qxtavl_probe(tree, item);
    if (*p == item) return nullptr;
    // The old item is handed back and not destroyed, so the caller has to release it.
    void* old = *p;
    *p = item;
    return old;
}

// Returns the stored item, which may be a different object from the one passed in, or null when
// none compares equal. The item is not destroyed; only its node is released.
void* qxtavl_delete(qxtavl_table* tree, const void* item) {
    // The path from the root: the nodes and the direction taken at each.
    qxtavl_node* pa[QXTAVL_MAX_HEIGHT];
    unsigned char da[QXTAVL_MAX_HEIGHT];
    int k = 0;

    qxtavl_node* p = tree->root;
    if (!p) return nullptr;
    for (;;) {
        int c = tree->compare(item, p->item, tree->param);
        if (c == 0) break;
        int dir = c > 0;
        if (p->tag[dir] == QXTAVL_THREAD) return nullptr;
        pa[k] = p;
        da[k++] = static_cast<unsigned char>(dir);
        p = p->link[dir];
    }
    qxtavl_node* q = k ? pa[k - 1] : nullptr;
    int qdir = k ? da[k - 1] : 0;

    if (p->tag[1] == QXTAVL_THREAD) {
        if (p->tag[0] == QXTAVL_CHILD) {
            // The left subtree takes p's place; its last node now leads to p's successor.
            qxtavl_node* t = p->link[0];
            Rightmost(t)->link[1] = p->link[1];
            SetChild(tree, q, qdir, t);
        } else if (q) {
            // p is a leaf, so its outer thread passes to the parent. If p was a left child, its
            // predecessor becomes the predecessor of q.
            q->link[qdir] = p->link[qdir];
            q->tag[qdir] = QXTAVL_THREAD;
        } else {
            tree->root = nullptr;
        }
    } else {
        qxtavl_node* r = p->link[1];
        if (r->tag[0] == QXTAVL_THREAD) {
            // The right child is p's successor: it moves up and takes p's left side.
            r->link[0] = p->link[0];
            r->tag[0] = p->tag[0];
            // The last node of the left subtree had p as its successor; its thread must lead to r
            // before p is released.
            if (r->tag[0] == QXTAVL_CHILD) Rightmost(r->link[0])->link[1] = r;
            r->balance = p->balance;
            SetChild(tree, q, qdir, r);
            // r now stands where p stood and its right side has lost a level, so it joins the path
            // with direction 1 for the rebalancing below.
            pa[k] = r;
            da[k++] = 1;
        } else {
            // The successor s is the leftmost node of the right subtree; it leaves its parent r
            // and takes p's place with p's links, tags and balance.
            int j = k++;
            qxtavl_node* s;
            for (;;) {
                pa[k] = r;
                da[k++] = 0;
                s = r->link[0];
                if (s->tag[0] == QXTAVL_THREAD) break;
                r = s;
            }
            if (s->tag[1] == QXTAVL_CHILD) {
                // s has no left child, so its right subtree can take its place whole. Without one,
                // r's left link becomes a thread to s, which is now its predecessor.
                r->link[0] = s->link[1];
            } else {
                r->link[0] = s;
                r->tag[0] = QXTAVL_THREAD;
            }
            // The node itself is relinked instead of its item being copied into p, so pointers and
            // traversers on nodes other than the deleted one stay valid.
            s->link[0] = p->link[0];
            s->tag[0] = p->tag[0];
            s->link[1] = p->link[1];
            s->tag[1] = QXTAVL_CHILD;
            s->balance = p->balance;
            if (s->tag[0] == QXTAVL_CHILD) Rightmost(s->link[0])->link[1] = s;
            SetChild(tree, q, qdir, s);
            pa[j] = s;
            da[j] = 1;
        }
    }

    void* result = p->item;
    tree->alloc->free(tree->alloc, p);
    tree->count--;

    // Back up the path: each node lost height on side da[k].
    while (k > 0) {
        qxtavl_node* y = pa[--k];
        // Losing height on the right lowers the balance, on the left raises it. From 0 it becomes
        // 1 or -1 and the other side still holds the height; from 1 or -1 it may reach 0, one
        // level shorter, or 2, which needs a rotation.
        y->balance += da[k] ? -1 : 1;
        if (y->balance == 1 || y->balance == -1) break;  // was balanced: height unchanged
        if (y->balance == 0) continue;                    // got shorter: go on up
        bool kept;
        qxtavl_node* w = Rebalance(y, y->balance > 0, &kept);
        SetChild(tree, k ? pa[k - 1] : nullptr, k ? da[k - 1] : 0, w);
        // When the rotated subtree kept its height, the nodes above see no change; otherwise the
        // loss is carried further up.
        if (kept) break;
    }
    return result;
}

void* qxtavl_find(const qxtavl_table* tree, const void* item) {
    return qxtavl_find_key(tree, item, tree->compare);
}

// The key may be of another type than the items: it is always passed as the first argument and the
// item as the second. The comparison must agree with the tree's own order, or the descent can miss
// a match.
void* qxtavl_find_key(const qxtavl_table* tree, const void* key, qxtavl_compare_func* compare) {
    const qxtavl_node* p = tree->root;
    if (!p) return nullptr;
    for (;;) {
        int c = compare(key, p->item, tree->param);
        if (c == 0) return p->item;
        int dir = c > 0;
        if (p->tag[dir] == QXTAVL_THREAD) return nullptr;
        p = p->link[dir];
    }
}

// Stops the program if a different item that compares equal is already stored.
void qxtavl_assert_insert(qxtavl_table* tree, void* item) {
    void** p = qxtavl_probe(tree, item);
    if (p == nullptr || *p != item) StopOnAssertion(__LINE__, "p != NULL && *p == item");
}

void* qxtavl_assert_delete(qxtavl_table* tree, void* item) {
    void* p = qxtavl_delete(tree, item);
    if (p == nullptr) StopOnAssertion(__LINE__, "p != NULL");
    return p;
}

// Starts on no node, from which a step forward goes to the first item and a step back to the last.
void qxtavl_t_init(qxtavl_traverser* trav, qxtavl_table* tree) {
    trav->table = tree;
    trav->node = nullptr;
}

void* qxtavl_t_first(qxtavl_traverser* trav, qxtavl_table* tree) {
    trav->table = tree;
    trav->node = tree->root ? Leftmost(tree->root) : nullptr;
    return ItemOf(trav->node);
}

void* qxtavl_t_last(qxtavl_traverser* trav, qxtavl_table* tree) {
    trav->table = tree;
    trav->node = tree->root ? Rightmost(tree->root) : nullptr;
    return ItemOf(trav->node);
}

void* qxtavl_t_find(qxtavl_traverser* trav, qxtavl_table* tree, const void* item) {
    trav->table = tree;
    trav->node = nullptr;
    qxtavl_node* p = tree->root;
    if (!p) return nullptr;
    for (;;) {
        int c = tree->compare(item, p->item, tree->param);
        if (c == 0) {
            trav->node = p;
            return p->item;
        }
        int dir = c > 0;
        if (p->tag[dir] == QXTAVL_THREAD) return nullptr;
        p = p->link[dir];
    }
}

// Finds the last item not after key, or null when all items are after it. With 20 at the root, 10
// and 30 below and key 25, node 20 is noted, 30 is too large and has no left child, so 20 is the
// result.
void* qxtavl_t_find_floor(qxtavl_traverser* trav, qxtavl_table* tree, const void* key,
                          qxtavl_compare_func* compare) {
    trav->table = tree;
    trav->node = nullptr;
    qxtavl_node* p = tree->root;
    if (!p) return nullptr;
    for (;;) {
        int c = compare(key, p->item, tree->param);
        if (c == 0) {
            trav->node = p;
            break;
        }
        int dir = c > 0;
        // Later candidates lie in the right subtree of this one, so they are greater and may
        // simply replace it.
        if (dir) trav->node = p;  // p is before key: the best so far
        if (p->tag[dir] == QXTAVL_THREAD) break;
        p = p->link[dir];
    }
    return ItemOf(trav->node);
}

// If an equal item exists, the traverser is set on it and that item is returned, not the one
// passed in.
void* qxtavl_t_insert(qxtavl_traverser* trav, qxtavl_table* tree, void* item) {
    trav->table = tree;
    trav->node = ProbeNode(tree, item);
    return trav->node->item;
}

void* qxtavl_t_copy(qxtavl_traverser* trav, const qxtavl_traverser* source) {
    if (trav != source) {
        trav->table = source->table;
        trav->node = source->node;
    }
    return ItemOf(trav->node);
}

void* qxtavl_t_next(qxtavl_traverser* trav) {
    qxtavl_node* p = trav->node;
    if (!p) return qxtavl_t_first(trav, trav->table);
    // A right thread already is the successor, null after the last item; otherwise the successor
    // is the leftmost node of the right subtree. After stepping past the end, another step starts
    // again at the first item.
    trav->node = p->tag[1] == QXTAVL_THREAD ? p->link[1] : Leftmost(p->link[1]);
    return ItemOf(trav->node);
}

void* qxtavl_t_prev(qxtavl_traverser* trav) {
    qxtavl_node* p = trav->node;
    if (!p) return qxtavl_t_last(trav, trav->table);
    trav->node = p->tag[0] == QXTAVL_THREAD ? p->link[0] : Rightmost(p->link[0]);
    return ItemOf(trav->node);
}

void* qxtavl_t_cur(const qxtavl_traverser* trav) { return ItemOf(trav->node); }

// The traverser must stand on a node. The tree is not reordered, so the new item has to sort into
// the same place; the old one goes back to the caller.
void* qxtavl_t_replace(qxtavl_traverser* trav, void* item) {
    void* old = trav->node->item;
    trav->node->item = item;
    return old;
}
