// qxtavl: a threaded AVL tree of untyped items.
//
// Every node keeps, in place of a missing child, a thread to its in-order neighbour, so a
// traverser walks the tree in order with neither a stack nor parent pointers. The caller
// supplies the item order (a compare function and its parameter) and may supply the
// allocator that provides the table record and every node.
//
// The tree never copies or frees items by itself: insert and delete hand them back, and
// destroy and copy take caller functions for that.
#pragma once

#include <cstddef>

// Negative, 0 or positive as item a sorts before, with or after item b. Searches always pass
// the sought item (or key) as a and a stored item as b.
typedef int qxtavl_compare_func(const void* a, const void* b, void* param);
// Releases one item; param is the tree's compare parameter.
typedef void qxtavl_item_func(void* item, void* param);
// Returns a copy of item, or null when it cannot be made.
typedef void* qxtavl_copy_func(void* item, void* param);

// Memory for the table record and the nodes. Both functions get the record itself first,
// so a caller can embed it in a larger structure of its own.
struct qxtavl_allocator {
    void* (*allocate)(qxtavl_allocator* allocator, size_t size);
    void (*free)(qxtavl_allocator* allocator, void* block);
};

// malloc and free.
extern qxtavl_allocator qxtavl_allocator_default;

// Link tags: a child link, or a thread to the in-order predecessor (left) / successor (right).
enum { QXTAVL_CHILD = 0, QXTAVL_THREAD = 1 };

// Longest path from the root the tree code will meet: an AVL tree is never taller than
// 1.44 log2(n + 2), well below this for any count that fits in memory.
enum { QXTAVL_MAX_HEIGHT = 96 };

struct qxtavl_node {
    qxtavl_node* link[2];  // [0] left, [1] right: a child or a thread (see tag)
    void* item;
    unsigned char tag[2];  // QXTAVL_CHILD or QXTAVL_THREAD for link[0] and link[1]
    signed char balance;   // height of the right subtree minus that of the left one
};

struct qxtavl_table {
    qxtavl_node* root;
    qxtavl_compare_func* compare;
    void* param;
    qxtavl_allocator* alloc;
    size_t count;
};

// A position in a tree: a node, or the null position before the first and after the last item.
struct qxtavl_traverser {
    qxtavl_table* table;
    qxtavl_node* node;
};

// New empty tree (allocator null: the default). Null when the table record cannot be allocated.
qxtavl_table* qxtavl_create(qxtavl_compare_func* compare, void* param, qxtavl_allocator* alloc);

// A tree of the same shape, balances and threads as source, holding copy(item, param) of every
// item (copy null: the items themselves, shared with source). Allocator null: source's. When a
// node cannot be allocated or an item copied, the partial copy is released and null returned;
// the items it had copied go to destroy (only when copy is given: shared items stay source's).
qxtavl_table* qxtavl_copy(const qxtavl_table* source, qxtavl_copy_func* copy,
                          qxtavl_item_func* destroy, qxtavl_allocator* alloc);

// Frees every node in order, handing each item with the compare parameter to destroy when it
// is given, then the table record.
void qxtavl_destroy(qxtavl_table* tree, qxtavl_item_func* destroy);

// The address of the slot holding the item equal to item, inserting item when there is none.
// A node that cannot be allocated ends the process (error line, code -2, then abort).
void** qxtavl_probe(qxtavl_table* tree, void* item);
// Null when item went in, else the equal item already present (which stays).
void* qxtavl_insert(qxtavl_table* tree, void* item);
// Inserts item; an equal item already present is taken out of its slot and returned, else null.
void* qxtavl_replace(qxtavl_table* tree, void* item);
// Removes the item equal to item and returns it; null when there is none.
void* qxtavl_delete(qxtavl_table* tree, const void* item);
// The item equal to item, or null.
void* qxtavl_find(const qxtavl_table* tree, const void* item);
// The stored item for which compare(key, item, param) gives 0, or null. compare must order
// keys against items consistently with the tree's own order.
void* qxtavl_find_key(const qxtavl_table* tree, const void* key, qxtavl_compare_func* compare);

// Insert / delete that stop the program when item was not added / not found.
void qxtavl_assert_insert(qxtavl_table* tree, void* item);
void* qxtavl_assert_delete(qxtavl_table* tree, void* item);

static inline size_t qxtavl_count(const qxtavl_table* tree) { return tree->count; }

// Traversers. Each call that moves returns the item at the new position, or null at the null
// position.
void qxtavl_t_init(qxtavl_traverser* trav, qxtavl_table* tree);
void* qxtavl_t_first(qxtavl_traverser* trav, qxtavl_table* tree);
void* qxtavl_t_last(qxtavl_traverser* trav, qxtavl_table* tree);
void* qxtavl_t_find(qxtavl_traverser* trav, qxtavl_table* tree, const void* item);
// The last stored item for which compare(key, item, param) is >= 0 (the greatest item not
// after key), or the null position when every item comes after key.
void* qxtavl_t_find_floor(qxtavl_traverser* trav, qxtavl_table* tree, const void* key,
                          qxtavl_compare_func* compare);
// Inserts item unless an equal one is present, and positions on whichever is in the tree.
void* qxtavl_t_insert(qxtavl_traverser* trav, qxtavl_table* tree, void* item);
void* qxtavl_t_copy(qxtavl_traverser* trav, const qxtavl_traverser* source);
// From the null position next goes to the first and prev to the last item; past either end
// the traverser returns to the null position.
void* qxtavl_t_next(qxtavl_traverser* trav);
void* qxtavl_t_prev(qxtavl_traverser* trav);
void* qxtavl_t_cur(const qxtavl_traverser* trav);
// Puts item into the current node (which must exist) and returns the item it held. The new
// item must sort where the old one did.
void* qxtavl_t_replace(qxtavl_traverser* trav, void* item);
