// A scene item's place in the drawing order of a real scene, and its
// transform when fitted into bounds.
#include <graphics/matrix4.h>
#include <obs.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// scene items

std::vector<obs_sceneitem_t *> drawing_order(obs_scene_t *scene)
{
	std::vector<obs_sceneitem_t *> items;
	obs_scene_enum_items(
		scene,
		[](obs_scene_t *, obs_sceneitem_t *item, void *p) {
			static_cast<std::vector<obs_sceneitem_t *> *>(p)
				->push_back(item);
			return true;
		},
		&items);
	return items;
}

// Every query against the order the scene itself reports (bottom first).
void expect_queries_match(obs_scene_t *scene)
{
	std::vector<obs_sceneitem_t *> items = drawing_order(scene);
	for (size_t i = 0; i < items.size(); i++) {
		SCOPED_TRACE("item " + std::to_string(i) + " of " +
			     std::to_string(items.size()));
		EXPECT_EQ(obs_sceneitem_get_up_item(items[i]),
			  i + 1 < items.size() ? items[i + 1] : nullptr);
		EXPECT_EQ(obs_sceneitem_is_top_order(items[i]),
			  i + 1 == items.size());
		EXPECT_EQ(obs_sceneitem_is_bottom_order(items[i]), i == 0);
	}
}

TEST(SceneItemOrder, QueriesMatchTheScenesOrder)
{
	obs_scene_t *scene = obs_scene_create("order");
	std::vector<obs_sceneitem_t *> items;
	for (int i = 0; i < 4; i++) {
		obs_source_t *src = obs_source_create(
			"harness_color_source",
			("c" + std::to_string(i)).c_str(), nullptr, nullptr);
		items.push_back(obs_scene_add(scene, src));
		obs_source_release(src);
	}
	obs_sceneitem_t *a = items[0], *b = items[1], *c = items[2],
			*d = items[3];

	// the last added item is the top one
	EXPECT_TRUE(obs_sceneitem_is_top_order(d));
	EXPECT_TRUE(obs_sceneitem_is_bottom_order(a));
	expect_queries_match(scene);

	// after moving it down one place, the item now above it is the top
	obs_sceneitem_set_order(d, OBS_ORDER_MOVE_DOWN);
	EXPECT_EQ(obs_sceneitem_get_up_item(c), nullptr);
	EXPECT_EQ(obs_sceneitem_get_up_item(d), c);
	expect_queries_match(scene);

	struct Move {
		obs_sceneitem_t *item;
		int movement; // an obs_order_movement, or -1 - position
	};
	for (Move m : {Move{a, OBS_ORDER_MOVE_TOP}, Move{b, OBS_ORDER_MOVE_UP},
		       Move{a, OBS_ORDER_MOVE_BOTTOM}, Move{c, -1 - 2},
		       Move{d, OBS_ORDER_MOVE_TOP}, Move{d, OBS_ORDER_MOVE_TOP},
		       Move{a, OBS_ORDER_MOVE_DOWN}}) {
		if (m.movement >= 0)
			obs_sceneitem_set_order(
				m.item, (enum obs_order_movement)m.movement);
		else
			obs_sceneitem_set_order_position(m.item,
							 -1 - m.movement);
		expect_queries_match(scene);
	}

	// an item taken out of its scene is in no drawing order
	obs_sceneitem_addref(b);
	obs_sceneitem_remove(b);
	EXPECT_EQ(obs_sceneitem_get_up_item(b), nullptr);
	EXPECT_FALSE(obs_sceneitem_is_top_order(b));
	EXPECT_FALSE(obs_sceneitem_is_bottom_order(b));
	expect_queries_match(scene);
	obs_sceneitem_release(b);

	// a scene of one item: it is top and bottom
	obs_scene_t *single = obs_scene_create("single");
	obs_source_t *src = obs_source_create("harness_color_source", "only",
					      nullptr, nullptr);
	obs_sceneitem_t *only = obs_scene_add(single, src);
	obs_source_release(src);
	EXPECT_TRUE(obs_sceneitem_is_top_order(only));
	EXPECT_TRUE(obs_sceneitem_is_bottom_order(only));
	EXPECT_EQ(obs_sceneitem_get_up_item(only), nullptr);

	EXPECT_EQ(obs_sceneitem_get_up_item(nullptr), nullptr);
	EXPECT_FALSE(obs_sceneitem_is_top_order(nullptr));
	EXPECT_FALSE(obs_sceneitem_is_bottom_order(nullptr));

	obs_scene_release(single);
	obs_scene_release(scene);
}

// An item fitted into bounds before its source has a size (an async source
// before its first frame; here a source whose type is not registered, which
// has none for good): its transform stays finite, for every way of fitting.
TEST(SceneItemBounds, AnItemWhoseSourceHasNoSizeKeepsAFiniteTransform)
{
	obs_scene_t *scene = obs_scene_create("bounds");
	obs_source_t *src = obs_source_create("no_such_source_type", "sizeless",
					      nullptr, nullptr);
	ASSERT_NE(src, nullptr);
	ASSERT_EQ(obs_source_get_width(src), 0u);
	obs_sceneitem_t *item = obs_scene_add(scene, src);
	obs_source_release(src);
	ASSERT_NE(item, nullptr);

	struct vec2 bounds;
	vec2_set(&bounds, 320.0f, 180.0f);
	obs_sceneitem_set_bounds(item, &bounds);
	obs_sceneitem_set_bounds_alignment(item, OBS_ALIGN_CENTER);
	for (obs_bounds_type type :
	     {OBS_BOUNDS_STRETCH, OBS_BOUNDS_SCALE_INNER,
	      OBS_BOUNDS_SCALE_OUTER, OBS_BOUNDS_SCALE_TO_WIDTH,
	      OBS_BOUNDS_SCALE_TO_HEIGHT, OBS_BOUNDS_MAX_ONLY}) {
		SCOPED_TRACE("bounds type " + std::to_string(type));
		obs_sceneitem_set_bounds_type(item, type);
		// where and how large it is drawn: within its bounds (placed at
		// 0, 0), no NaN or infinity
		struct matrix4 draw;
		obs_sceneitem_get_draw_transform(item, &draw);
		const float *m = &draw.x.x;
		for (int i = 0; i < 16; i++)
			EXPECT_TRUE(std::isfinite(m[i])) << "element " << i;
		EXPECT_GE(draw.t.x, 0.0f);
		EXPECT_LE(draw.t.x, bounds.x);
		EXPECT_GE(draw.t.y, 0.0f);
		EXPECT_LE(draw.t.y, bounds.y);
	}
	obs_scene_release(scene);
}

} // namespace
