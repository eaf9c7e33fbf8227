// norvex_trakel.losses.matcher: the bipartite matcher between one decoder
// layer's queries and each image's real instances, and the reversal of padded
// polylines that both vertex orders rely on.
//
// Costs are built image by image: in C++ straight from the CPU data when the
// logits are on the CPU, otherwise by tensor operations on their device and
// then copied to the CPU in one piece. The assignment itself is always solved
// exactly on the CPU.
#include <torch/extension.h>

#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/lsap.h"
#include "support/matching_cost.h"
#include "support/py/fused_path.h"
#include "support/py/interrupt.h"
#include "support/py/pyconv.h"
#include "support/py/signature.h"
#include "support/py/tensor_arg.h"
#include "support/shape_text.h"

namespace py = pybind11;

namespace {

std::string sizes_text(const at::Tensor& t) { return nt::shape_text(t.sizes().vec()); }

// ValueError when t is not of the given sizes; -1 leaves a size free.
void require_sizes(const at::Tensor& t, const std::vector<int64_t>& sizes, const char* what,
                   const char* pattern) {
  bool ok = t.dim() == static_cast<int64_t>(sizes.size());
  for (size_t d = 0; ok && d < sizes.size(); ++d) ok = sizes[d] < 0 || t.size(d) == sizes[d];
  if (!ok)
    throw py::value_error(std::string("matcher: ") + what + " must be " + pattern +
                          ", got shape " + sizes_text(t));
}

// Rows [begin, end) of the reversal, each vertex moved as one value of its
// size: a fixed-size copy rather than a library call per vertex.
template <size_t VertexBytes>
void reverse_rows(const char* src, char* dst, const bool* v, int64_t slots, int64_t begin, int64_t end) {
  struct Vertex {
    unsigned char bytes[VertexBytes];
  };
  const Vertex* in = reinterpret_cast<const Vertex*>(src);
  Vertex* out = reinterpret_cast<Vertex*>(dst);
  for (int64_t r = begin; r < end; ++r) {
    int64_t n = 0;
    for (int64_t j = 0; j < slots; ++j) n += v[r * slots + j];
    // Slot j < n takes slot n-1-j, the slots from n on the new last vertex
    // (slot 0); a row without valid slots keeps its order.
    for (int64_t j = 0; j < slots; ++j)
      out[r * slots + j] = in[r * slots + (n > 0 ? std::max<int64_t>(n - 1 - j, 0) : j)];
  }
}

// The reversal on the CPU, for a contiguous CPU points tensor that needs no
// gradient: the gather of the tensor path as one copy of each vertex.
at::Tensor cpu_reversal(const at::Tensor& points, const at::Tensor& valid) {
  RECORD_FUNCTION("norvex_trakel::reverse_padded_points", std::vector<c10::IValue>());
  const int64_t rows = valid.size(0), slots = valid.size(1);
  at::Tensor out = at::empty(points.sizes(), points.options());
  const bool* v = valid.data_ptr<bool>();
  const char* src = static_cast<const char*>(points.data_ptr());
  char* dst = static_cast<char*>(out.data_ptr());
  const int64_t vertex_bytes = 2 * points.element_size();
  nt::parallel_items(rows, slots, [&](int64_t begin, int64_t end) {
    switch (vertex_bytes) {
      case 2: return reverse_rows<2>(src, dst, v, slots, begin, end);
      case 4: return reverse_rows<4>(src, dst, v, slots, begin, end);
      case 8: return reverse_rows<8>(src, dst, v, slots, begin, end);
      case 16: return reverse_rows<16>(src, dst, v, slots, begin, end);
      default: return reverse_rows<32>(src, dst, v, slots, begin, end);  // complex double
    }
  });
  return out;
}

at::Tensor reverse_padded(const at::Tensor& points, const at::Tensor& valid_in) {
  if (points.dim() != 3 || points.size(2) != 2 || valid_in.dim() != 2 ||
      valid_in.size(0) != points.size(0) || valid_in.size(1) != points.size(1))
    throw py::value_error("reverse_padded_points: points must be (M, P, 2) and valid (M, P), got " +
                          sizes_text(points) + " and " + sizes_text(valid_in));
  const at::Tensor valid = valid_in.device() == points.device() && valid_in.scalar_type() == at::kBool
                               ? valid_in
                               : valid_in.to(points.device(), at::kBool);
  if (nt::plain_cpu(valid) && nt::plain_cpu(points) && !(at::GradMode::is_enabled() && points.requires_grad()))
    return cpu_reversal(points, valid);
  const int64_t slots = points.size(1);
  at::Tensor n = valid.sum(1, /*keepdim=*/true);
  at::Tensor slot = at::arange(slots, n.options()).unsqueeze(0);
  // Slot i < n takes slot n-1-i, the slots from n on the new last vertex
  // (slot 0); a row without valid slots keeps its order.
  at::Tensor source = at::where(n > 0, (n - 1 - slot).clamp_min(0), slot);
  return points.gather(1, source.unsqueeze(-1).expand({points.size(0), slots, 2}));
}

at::Tensor reverse_padded_points(py::handle points_arg, py::handle valid_arg) {
  // One statement each: the arguments are checked in the order given.
  const at::Tensor points = nt::tensor_arg(points_arg, "reverse_padded_points: points");
  const at::Tensor valid = nt::tensor_arg(valid_arg, "reverse_padded_points: valid");
  return reverse_padded(points, valid);
}

// The checked inputs of one matcher call.
struct MatchInputs {
  at::Tensor logits, points;                           // (B, N, K), (B, N, P, 2)
  at::Tensor gt_points, gt_valid;                      // (B, G, P, 2), (B, G, P)
  at::Tensor labels;                                   // (B, G) int64 on the CPU
  int64_t images, queries, classes, slots, instances;  // B, N, K, P, G
  std::vector<std::vector<int64_t>> real;              // per image, its real instance slots
  std::vector<int64_t> offset;                         // per image, start of its cost block
  int64_t total = 0;                                   // cost entries of all images
  nt::MatchingCostWeights weights;
};

// One image of one matcher input.
struct ImageTask {
  size_t input;
  int64_t image;
};

// A worker's buffers for the costs of one image at a time, grown to the
// largest image it takes.
struct CostBuffers {
  std::vector<float> cost;
  std::unique_ptr<bool[]> reversed;
  size_t reversed_size = 0;

  void fit(size_t entries) {
    if (cost.size() < entries) cost.resize(entries);
    if (reversed_size < entries) {
      reversed.reset(new bool[entries]);
      reversed_size = entries;
    }
  }
};

// Runs work(task, buffers) for every image of every input over the tensor
// library's intra-op threads, images with the most real instances first, each
// thread taking the next image as it frees up: image sizes vary a lot within
// a batch, and the images of several inputs keep every thread busy.
template <typename Work>
void for_each_image(const std::vector<const MatchInputs*>& inputs, const Work& work) {
  std::vector<ImageTask> order;
  for (size_t c = 0; c < inputs.size(); ++c)
    for (int64_t b = 0; b < inputs[c]->images; ++b) order.push_back({c, b});
  const auto instances = [&](const ImageTask& t) { return inputs[t.input]->real[t.image].size(); };
  std::stable_sort(order.begin(), order.end(),
                   [&](const ImageTask& a, const ImageTask& b) { return instances(a) > instances(b); });
  // The calling thread (thread 0 of the loop) looks for Ctrl-C between its
  // images; once it has seen one, no thread starts another image.
  nt::InterruptCheck interrupt(1);
  std::atomic<bool> stop{false};
  std::atomic<size_t> next{0};
  const int64_t workers = std::min<int64_t>(at::get_num_threads(), static_cast<int64_t>(order.size()));
  at::parallel_for(0, workers, 1, [&](int64_t, int64_t) {
    const bool caller = at::get_thread_num() == 0;
    CostBuffers buffers;
    for (size_t k; !stop.load() && (k = next.fetch_add(1)) < order.size();) {
      work(order[k], buffers);
      if (!caller) continue;
      try {
        interrupt.poll();
      } catch (...) {
        stop = true;
        throw;
      }
    }
  });
}

float setting(py::handle matcher, const char* name) {
  return static_cast<float>(nt::declared_float(matcher.attr(name), name));
}

MatchInputs read_inputs(py::handle matcher, py::handle logits_h, py::handle points_h,
                        py::handle targets) {
  MatchInputs in;
  in.weights = {setting(matcher, "cost_class"), setting(matcher, "cost_point"),
                setting(matcher, "focal_alpha"), setting(matcher, "focal_gamma")};
  in.logits = nt::tensor_arg(logits_h, "matcher: logits");
  in.points = nt::tensor_arg(points_h, "matcher: points");
  auto target = [&](const char* key) {
    const std::string what = std::string("matcher: targets['") + key + "']";
    return nt::tensor_arg(targets[py::str(key)], what.c_str());
  };
  at::Tensor labels = target("labels");
  in.gt_points = target("points");
  in.gt_valid = target("valid");
  at::Tensor inst_mask = target("inst_mask");

  require_sizes(in.logits, {-1, -1, -1}, "logits", "(B, N, K)");
  const int64_t B = in.images = in.logits.size(0);
  const int64_t N = in.queries = in.logits.size(1);
  const int64_t K = in.classes = in.logits.size(2);
  require_sizes(in.points, {B, N, -1, 2}, "points", "(B, N, P, 2) with B and N of logits");
  const int64_t P = in.slots = in.points.size(2);
  require_sizes(labels, {B, -1}, "targets['labels']", "(B, G) with B of logits");
  const int64_t G = in.instances = labels.size(1);
  require_sizes(in.gt_points, {B, G, P, 2}, "targets['points']", "(B, G, P, 2) with P of points");
  require_sizes(in.gt_valid, {B, G, P}, "targets['valid']", "(B, G, P)");
  require_sizes(inst_mask, {B, G}, "targets['inst_mask']", "(B, G)");

  in.labels = labels.to(at::kCPU).to(at::kLong).contiguous();
  at::Tensor mask = inst_mask.to(at::kCPU).to(at::kBool).contiguous();
  const int64_t* lab = in.labels.data_ptr<int64_t>();
  const bool* real = mask.data_ptr<bool>();
  in.real.resize(B);
  in.offset.resize(B);
  for (int64_t b = 0; b < B; ++b) {
    for (int64_t j = 0; j < G; ++j) {
      if (!real[b * G + j]) continue;
      const int64_t label = lab[b * G + j];
      if (label < 1 || label > K)
        throw py::value_error("matcher: label " + std::to_string(label) + " of instance " +
                              std::to_string(j) + " in image " + std::to_string(b) +
                              " is outside 1.." + std::to_string(K));
      in.real[b].push_back(j);
    }
    in.offset[b] = in.total;
    in.total += N * static_cast<int64_t>(in.real[b].size());
  }
  return in;
}

// Every image's (N, n_b) cost block and reversal flags, back to back on the CPU.
struct Costs {
  at::Tensor cost;      // float
  at::Tensor reversed;  // bool
};

Costs empty_costs(const MatchInputs& in) {
  return {at::empty({in.total}, at::kFloat), at::empty({in.total}, at::kBool)};
}

// The C++ kernel's inputs for CPU tensors, converted once per call; cost(b)
// writes image b's (N, n_b) block.
class CpuKernel {
 public:
  explicit CpuKernel(const MatchInputs& in)
      : in_(in),
        logits_(in.logits.to(at::kFloat).contiguous()),
        points_(in.points.to(at::kFloat).contiguous()),
        gt_points_(in.gt_points.to(at::kCPU, at::kFloat).contiguous()),
        gt_valid_(in.gt_valid.to(at::kCPU, at::kBool).contiguous()) {}

  void cost(int64_t b, float* cost, bool* reversed) const {
    const int64_t N = in_.queries, K = in_.classes, P = in_.slots, G = in_.instances;
    const std::vector<int64_t>& real = in_.real[b];
    nt::polyline_matching_costs(logits_.data_ptr<float>() + b * N * K, points_.data_ptr<float>() + b * N * P * 2, N, K,
                                P, gt_points_.data_ptr<float>() + b * G * P * 2, gt_valid_.data_ptr<bool>() + b * G * P,
                                in_.labels.data_ptr<int64_t>() + b * G, real.data(), static_cast<int64_t>(real.size()),
                                in_.weights, cost, reversed);
  }

 private:
  const MatchInputs& in_;
  at::Tensor logits_, points_, gt_points_, gt_valid_;
};

Costs tensor_ops_costs(const MatchInputs& in) {
  const at::Device device = in.logits.device();
  at::Tensor logits = in.logits.to(at::kFloat);
  at::Tensor points = in.points.to(device, at::kFloat);
  at::Tensor gt_points = in.gt_points.to(device, at::kFloat);
  at::Tensor gt_valid = in.gt_valid.to(device, at::kBool);
  const nt::MatchingCostWeights& w = in.weights;
  const int64_t* lab = in.labels.data_ptr<int64_t>();
  std::vector<at::Tensor> blocks;
  for (int64_t b = 0; b < in.images; ++b) {
    const std::vector<int64_t>& real = in.real[b];
    const int64_t n = static_cast<int64_t>(real.size());
    if (n == 0 || in.queries == 0) continue;
    std::vector<int64_t> columns(n);
    for (int64_t t = 0; t < n; ++t) columns[t] = lab[b * in.instances + real[t]] - 1;
    at::Tensor slots = at::tensor(real, at::kLong).to(device);
    at::Tensor prob = logits[b].index_select(1, at::tensor(columns, at::kLong).to(device)).sigmoid();
    at::Tensor pos = w.focal_alpha * (1 - prob).pow(w.focal_gamma) * -(prob + 1e-8).log();
    at::Tensor neg = (1 - w.focal_alpha) * prob.pow(w.focal_gamma) * -(1 - prob + 1e-8).log();
    at::Tensor gt = gt_points[b].index_select(0, slots);
    at::Tensor valid = gt_valid[b].index_select(0, slots);
    at::Tensor divisor = valid.sum(1).clamp_min(1).to(at::kFloat);
    at::Tensor pred = points[b].unsqueeze(1);
    at::Tensor keep = valid.unsqueeze(0);
    at::Tensor zero = at::zeros({}, pred.options());
    auto mean_l1 = [&](const at::Tensor& target) {
      at::Tensor per_slot = (pred - target.unsqueeze(0)).abs().sum(-1);
      return at::where(keep, per_slot, zero).sum(-1) / divisor;
    };
    at::Tensor fwd = mean_l1(gt);
    at::Tensor rev = mean_l1(reverse_padded(gt, valid));
    at::Tensor take_rev = rev < fwd;
    at::Tensor total = (pos - neg) * w.cost_class + at::minimum(fwd, rev) * w.cost_point;
    blocks.push_back(at::stack({total.flatten(), take_rev.to(at::kFloat).flatten()}));
  }
  at::Tensor packed = blocks.empty() ? at::empty({2, 0}, at::kFloat) : at::cat(blocks, 1).cpu();
  return {packed[0].contiguous(), packed[1].ne(0).contiguous()};
}

// The C++ kernel serves CPU inputs unless the tensor operations are asked for.
bool use_cpu_kernel(const MatchInputs& in, bool tensor_ops) {
  return in.logits.device().is_cpu() && in.points.device().is_cpu() && !tensor_ops;
}

struct ImageMatch {
  std::vector<int64_t> query, instance;
  std::vector<bool> reversed;
  bool finite = true;
};

// Image b's assignment from its (N, n_b) costs and reversal flags.
ImageMatch solve_image(const MatchInputs& in, const float* cost, const bool* reversed, int64_t b) {
  const std::vector<int64_t>& real = in.real[b];
  const int64_t N = in.queries, n = static_cast<int64_t>(real.size());
  std::vector<int64_t> col_for_row(N);
  ImageMatch out;
  out.finite = nt::solve_assignment(cost, N, n, col_for_row.data());
  if (!out.finite) return out;
  for (int64_t q = 0; q < N; ++q) {
    const int64_t t = col_for_row[q];
    if (t < 0) continue;
    out.query.push_back(q);
    out.instance.push_back(real[t]);
    out.reversed.push_back(reversed[q * n + t]);
  }
  return out;
}

// Costs and assignment of every image of every input, by the C++ kernel:
// each image is costed and solved in one task, so the threads are woken once.
std::vector<std::vector<ImageMatch>> cpu_solve(const std::vector<const MatchInputs*>& inputs) {
  std::vector<CpuKernel> kernels;
  std::vector<std::vector<ImageMatch>> matches;
  for (const MatchInputs* in : inputs) {
    kernels.emplace_back(*in);
    matches.emplace_back(in->images);
  }
  py::gil_scoped_release release;
  for_each_image(inputs, [&](const ImageTask& task, CostBuffers& buffers) {
    const MatchInputs& in = *inputs[task.input];
    buffers.fit(static_cast<size_t>(in.queries) * in.real[task.image].size());
    kernels[task.input].cost(task.image, buffers.cost.data(), buffers.reversed.get());
    matches[task.input][task.image] = solve_image(in, buffers.cost.data(), buffers.reversed.get(), task.image);
  });
  return matches;
}

// The first image (in batch order) with a non-finite cost, or -1.
int64_t non_finite_image(const std::vector<ImageMatch>& matches) {
  for (size_t b = 0; b < matches.size(); ++b)
    if (!matches[b].finite) return static_cast<int64_t>(b);
  return -1;
}

std::vector<ImageMatch> solve_images(const MatchInputs& in, bool tensor_ops) {
  std::vector<ImageMatch> matches;
  if (use_cpu_kernel(in, tensor_ops)) {
    matches = std::move(cpu_solve({&in}).front());
  } else {
    const Costs costs = tensor_ops_costs(in);
    matches.resize(in.images);
    py::gil_scoped_release release;
    for_each_image({&in}, [&](const ImageTask& task, CostBuffers&) {
      const int64_t b = task.image;
      matches[b] = solve_image(in, costs.cost.data_ptr<float>() + in.offset[b],
                               costs.reversed.data_ptr<bool>() + in.offset[b], b);
    });
  }
  const int64_t bad = non_finite_image(matches);
  if (bad >= 0) throw py::value_error("matcher: non-finite matching cost in image " + std::to_string(bad));
  return matches;
}

// One (q, g, rev) triple per image on the device of the logits. CPU results
// are written straight into their own tensors; for another device they are
// moved there in one piece and cut into views.
py::list match_indices(const std::vector<ImageMatch>& matches, const at::Device& device) {
  py::list out;
  if (device.is_cpu()) {
    for (const ImageMatch& m : matches) {
      const int64_t count = static_cast<int64_t>(m.query.size());
      at::Tensor q = at::empty({count}, at::kLong), g = at::empty({count}, at::kLong);
      at::Tensor rev = at::empty({count}, at::kBool);
      std::copy(m.query.begin(), m.query.end(), q.data_ptr<int64_t>());
      std::copy(m.instance.begin(), m.instance.end(), g.data_ptr<int64_t>());
      std::copy(m.reversed.begin(), m.reversed.end(), rev.data_ptr<bool>());
      out.append(py::make_tuple(q, g, rev));
    }
    return out;
  }
  int64_t total = 0;
  for (const ImageMatch& m : matches) total += static_cast<int64_t>(m.query.size());
  at::Tensor pairs = at::empty({2, total}, at::kLong);
  at::Tensor flags = at::empty({total}, at::kBool);
  int64_t* q = pairs.data_ptr<int64_t>();
  int64_t* g = q + total;
  bool* rev = flags.data_ptr<bool>();
  int64_t k = 0;
  for (const ImageMatch& m : matches)
    for (size_t t = 0; t < m.query.size(); ++t, ++k) {
      q[k] = m.query[t];
      g[k] = m.instance[t];
      rev[k] = m.reversed[t];
    }
  pairs = pairs.to(device);
  flags = flags.to(device);
  int64_t start = 0;
  for (const ImageMatch& m : matches) {
    const int64_t count = static_cast<int64_t>(m.query.size());
    out.append(py::make_tuple(pairs[0].narrow(0, start, count), pairs[1].narrow(0, start, count),
                              flags.narrow(0, start, count)));
    start += count;
  }
  return out;
}

py::list match(py::handle matcher, py::handle logits, py::handle points, py::handle targets,
               bool tensor_ops) {
  at::NoGradGuard no_grad;
  MatchInputs in = read_inputs(matcher, logits, points, targets);
  return match_indices(solve_images(in, tensor_ops), in.logits.device());
}

// What the matcher returns for each of several calls (logits, points,
// targets), found at once, the threads sharing the images of all of them;
// None for a call that would raise (which the call itself then reports), that
// has a non-finite cost, or whose tensors are not on the CPU.
py::list match_calls(py::handle matcher, py::handle calls) {
  RECORD_FUNCTION("norvex_trakel::match_calls", std::vector<c10::IValue>());
  at::NoGradGuard no_grad;
  std::vector<MatchInputs> inputs;
  std::vector<size_t> call_of;
  size_t count = 0;
  for (py::handle call : calls) {
    try {
      const std::vector<py::object> args = nt::unpack_exact(call, 3);
      MatchInputs in = read_inputs(matcher, args[0], args[1], args[2]);
      if (use_cpu_kernel(in, false)) {
        inputs.push_back(std::move(in));
        call_of.push_back(count);
      }
    } catch (const py::error_already_set&) {
    } catch (const py::builtin_exception&) {
    } catch (const c10::Error&) {
    }
    ++count;
  }
  std::vector<const MatchInputs*> pointers;
  for (const MatchInputs& in : inputs) pointers.push_back(&in);
  const std::vector<std::vector<ImageMatch>> matches = cpu_solve(pointers);
  py::list out;
  for (size_t c = 0; c < count; ++c) out.append(py::none());
  for (size_t i = 0; i < inputs.size(); ++i)
    if (non_finite_image(matches[i]) < 0) out[call_of[i]] = match_indices(matches[i], inputs[i].logits.device());
  return out;
}

// Per image (cost (N, n_b), reversed (N, n_b), real instance slots (n_b,)).
py::list costs_per_image(py::handle matcher, py::handle logits, py::handle points,
                         py::handle targets, bool tensor_ops) {
  at::NoGradGuard no_grad;
  MatchInputs in = read_inputs(matcher, logits, points, targets);
  Costs costs;
  if (use_cpu_kernel(in, tensor_ops)) {
    costs = empty_costs(in);
    const CpuKernel kernel(in);
    py::gil_scoped_release release;
    for_each_image({&in}, [&](const ImageTask& task, CostBuffers&) {
      const int64_t b = task.image;
      kernel.cost(b, costs.cost.data_ptr<float>() + in.offset[b], costs.reversed.data_ptr<bool>() + in.offset[b]);
    });
  } else {
    costs = tensor_ops_costs(in);
  }
  py::list out;
  for (int64_t b = 0; b < in.images; ++b) {
    const int64_t n = static_cast<int64_t>(in.real[b].size());
    const int64_t start = in.offset[b];
    out.append(py::make_tuple(costs.cost.narrow(0, start, in.queries * n).view({in.queries, n}),
                              costs.reversed.narrow(0, start, in.queries * n).view({in.queries, n}),
                              at::tensor(in.real[b], at::kLong)));
  }
  return out;
}

// (rows, cols) of a minimum-cost assignment, rows ascending.
py::tuple solve_assignment_tensor(py::handle cost_h) {
  const at::Tensor cost_in = nt::tensor_arg(cost_h, "cost");
  if (cost_in.dim() != 2)
    throw py::value_error("assignment: cost matrix must be 2-D, got shape " + sizes_text(cost_in));
  at::Tensor cost = cost_in.detach().to(at::kCPU, at::kFloat).contiguous();
  const int64_t rows = cost.size(0), cols = cost.size(1);
  std::vector<int64_t> col_for_row(rows);
  bool finite;
  {
    py::gil_scoped_release release;
    finite = nt::solve_assignment(cost.data_ptr<float>(), rows, cols, col_for_row.data());
  }
  if (!finite) throw py::value_error("assignment: non-finite entry in the cost matrix");
  std::vector<int64_t> r, c;
  for (int64_t i = 0; i < rows; ++i)
    if (col_for_row[i] >= 0) {
      r.push_back(i);
      c.push_back(col_for_row[i]);
    }
  return py::make_tuple(at::tensor(r, at::kLong), at::tensor(c, at::kLong));
}

}  // namespace

PYBIND11_MODULE(matcher, m) {
  m.doc() = "Bipartite matching of decoder queries to polyline instances.";

  nt::bind_function(m, "reverse_padded_points", &reverse_padded_points, nt::arg("points"), nt::arg("valid"),
                    "Each row's valid prefix in reverse vertex order; the slots after it hold the new "
                    "last vertex.");

  py::object object_type = py::module_::import("builtins").attr("object");
  py::object cls = nt::make_class(m, "PolylineHungarianMatcher", py::make_tuple(object_type));
  nt::bind_init(
      cls,
      [](py::object self, py::handle cost_class, py::handle cost_point, py::handle focal_alpha,
         py::handle focal_gamma) {
        self.attr("cost_class") = py::float_(nt::declared_float(cost_class, "cost_class"));
        self.attr("cost_point") = py::float_(nt::declared_float(cost_point, "cost_point"));
        self.attr("focal_alpha") = py::float_(nt::declared_float(focal_alpha, "focal_alpha"));
        self.attr("focal_gamma") = py::float_(nt::declared_float(focal_gamma, "focal_gamma"));
      },
      nt::arg("cost_class") = 2.0, nt::arg("cost_point") = 5.0, nt::arg("focal_alpha") = 0.25,
      nt::arg("focal_gamma") = 2.0);
  nt::bind_method(
      cls, "__call__",
      [](py::object self, py::handle logits, py::handle points, py::handle targets) {
        return match(self, logits, points, targets, false);
      },
      nt::arg("logits"), nt::arg("points"), nt::arg("targets"));
  nt::bind_method(cls, "__repr__", [](py::object self) {
    std::string text = "PolylineHungarianMatcher(";
    const char* names[] = {"cost_class", "cost_point", "focal_alpha", "focal_gamma"};
    for (int k = 0; k < 4; ++k)
      text += std::string(k ? ", " : "") + names[k] + "=" + nt::repr(self.attr(names[k]));
    return text + ")";
  });
  m.attr("PolylineHungarianMatcher") = cls;

  // Private: the tensor-operations path on any device, the costs themselves,
  // and the solver, for tests and benchmarks.
  const nt::Param matcher_args[] = {nt::arg("matcher"), nt::arg("logits"), nt::arg("points"), nt::arg("targets"),
                                    nt::arg("tensor_ops") = false};
  nt::bind_function(
      m, "_match",
      [](py::handle matcher, py::handle logits, py::handle points, py::handle targets, py::handle tensor_ops) {
        return match(matcher, logits, points, targets, nt::truth(tensor_ops));
      },
      matcher_args[0], matcher_args[1], matcher_args[2], matcher_args[3], matcher_args[4]);
  nt::bind_function(
      m, "_matching_costs",
      [](py::handle matcher, py::handle logits, py::handle points, py::handle targets, py::handle tensor_ops) {
        return costs_per_image(matcher, logits, points, targets, nt::truth(tensor_ops));
      },
      matcher_args[0], matcher_args[1], matcher_args[2], matcher_args[3], matcher_args[4]);
  nt::bind_function(m, "_solve_assignment", &solve_assignment_tensor, nt::arg("cost"));
  nt::bind_function(m, "_match_calls", &match_calls, nt::arg("matcher"), nt::arg("calls"));
}
