// The graphs a simulation is built on: who links to whom.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Neighbours of every node, each list ascending, no loops or repeats.
using sim_graph = std::vector<std::vector<int>>;

// A connected graph of n nodes where nearly every node has `degree`
// neighbours: a ring through a random order, then random pairs of nodes
// still short of the degree joined until none can be.
sim_graph random_graph(int n, int degree, uint64_t seed);
// A graph from text: the node count, then one "a b" pair per edge (what
// the namespace bench writes with --graph-out). False on bad text.
bool parse_graph(const std::string& text, sim_graph& out);
std::string format_graph(const sim_graph& g);
// Hops from src to every node (-1: not reached) over nodes where
// allowed[i] is set (all when allowed is empty).
std::vector<int> hop_distances(const sim_graph& g, int src, const std::vector<char>& allowed);
size_t edge_count(const sim_graph& g);
// The most hops between two nodes of a connected graph; -1 when a node
// cannot reach another.
int graph_diameter(const sim_graph& g);
// The graph a mesh grown from node 0 starts from: every other node linked
// to it alone.
sim_graph seed_star(int n);
