// Test walker for qxtavl trees: checks a tree from its root by the child links only, so it
// does not trust the threads it checks.
#pragma once

#include <string>
#include <vector>

#include "src/qxtavl.h"

namespace qxtavl_test {

struct WalkState {
    std::vector<const qxtavl_node*> order;
    std::string fault;
    size_t limit;
};

// Height of the subtree, or -1 after a fault.
inline int WalkSubtree(const qxtavl_node* n, int depth, WalkState& st) {
    if (depth > QXTAVL_MAX_HEIGHT) {
        st.fault = "deeper than any AVL tree of this size";
        return -1;
    }
    if (n->tag[0] > 1 || n->tag[1] > 1) {
        st.fault = "tag neither child nor thread";
        return -1;
    }
    int lh = 0, rh = 0;
    if (n->tag[0] == QXTAVL_CHILD) {
        if (!n->link[0]) {
            st.fault = "null child link";
            return -1;
        }
        lh = WalkSubtree(n->link[0], depth + 1, st);
        if (lh < 0) return -1;
    }
    st.order.push_back(n);
    if (st.order.size() > st.limit) {
        st.fault = "more nodes than the count";
        return -1;
    }
    if (n->tag[1] == QXTAVL_CHILD) {
        if (!n->link[1]) {
            st.fault = "null child link";
            return -1;
        }
        rh = WalkSubtree(n->link[1], depth + 1, st);
        if (rh < 0) return -1;
    }
    if (n->balance != rh - lh) {
        st.fault = "balance " + std::to_string(n->balance) + " but heights differ by " + std::to_string(rh - lh);
        return -1;
    }
    if (n->balance < -1 || n->balance > 1) {
        st.fault = "balance " + std::to_string(n->balance) + " out of -1..+1";
        return -1;
    }
    return 1 + (lh > rh ? lh : rh);
}

// Empty when the tree is sound: items strictly ascending by the tree's compare, every balance
// factor the true height difference and within -1..+1, every thread pointing to the in-order
// predecessor (left) or successor (right) and null at both ends, the count right. Otherwise
// the first fault found.
inline std::string CheckTree(const qxtavl_table* tree) {
    WalkState st;
    st.limit = tree->count;
    if (tree->root && WalkSubtree(tree->root, 1, st) < 0) return st.fault;
    const std::vector<const qxtavl_node*>& v = st.order;
    if (v.size() != tree->count)
        return "count " + std::to_string(tree->count) + " but " + std::to_string(v.size()) + " nodes";
    for (size_t i = 0; i < v.size(); i++) {
        if (i > 0 && tree->compare(v[i - 1]->item, v[i]->item, tree->param) >= 0)
            return "items out of order at position " + std::to_string(i);
        const qxtavl_node* pred = i > 0 ? v[i - 1] : nullptr;
        const qxtavl_node* succ = i + 1 < v.size() ? v[i + 1] : nullptr;
        if (v[i]->tag[0] == QXTAVL_THREAD && v[i]->link[0] != pred)
            return "left thread not to the predecessor at position " + std::to_string(i);
        if (v[i]->tag[1] == QXTAVL_THREAD && v[i]->link[1] != succ)
            return "right thread not to the successor at position " + std::to_string(i);
    }
    return std::string();
}

}  // namespace qxtavl_test
