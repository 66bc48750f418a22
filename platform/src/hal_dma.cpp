// DMA channel operations: a handle is held from its start until its interrupt
// has been handled, and a held handle refuses a new start without touching
// the channel.
#include "platform/hal/dma.hpp"

using namespace platform;

namespace {

// Flags of the handle's channel sit at 4 * (channel - 1) in ISR and IFCR.
unsigned flag_shift(const DMA_HandleTypeDef* hdma) {
    const auto offset = reinterpret_cast<std::uintptr_t>(hdma->Instance) -
                        reinterpret_cast<std::uintptr_t>(DMA1_Channel1.get());
    return DMA_FLAGS_PER_CHANNEL * static_cast<unsigned>(offset / DMA_CHANNEL_STRIDE);
}

}  // namespace

HAL_StatusTypeDef HAL_DMA_Start_IT(DMA_HandleTypeDef* hdma, std::uint32_t SrcAddress, std::uint32_t DstAddress,
                                   std::uint32_t DataLength) {
    if (hdma->Lock == HAL_LOCKED || hdma->State != HAL_DMA_STATE_READY) {
        return HAL_BUSY;
    }
    hdma->Lock = HAL_LOCKED;
    hdma->State = HAL_DMA_STATE_BUSY;
    hdma->ErrorCode = HAL_DMA_ERROR_NONE;

    DMA_Channel_TypeDef* channel = hdma->Instance;
    channel->CCR.clear(DMA_CCR_EN);
    channel->CNDTR.write(DataLength);
    const bool to_peripheral = (channel->CCR.read() & DMA_CCR_DIR) != 0U;
    channel->CPAR.write(to_peripheral ? DstAddress : SrcAddress);
    channel->CMAR.write(to_peripheral ? SrcAddress : DstAddress);
    channel->CCR.modify(DMA_CCR_HTIE, DMA_CCR_TCIE | DMA_CCR_TEIE);
    channel->CCR.set(DMA_CCR_EN);
    return HAL_OK;
}

void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
    const unsigned shift = flag_shift(hdma);
    const std::uint32_t flags = DMA1->ISR.read();
    const std::uint32_t enabled = hdma->Instance->CCR.read();

    if ((flags & (DMA_ISR_TCIF1 << shift)) != 0U && (enabled & DMA_CCR_TCIE) != 0U) {
        hdma->Instance->CCR.clear(DMA_CCR_TCIE);
        DMA1->IFCR.write(DMA_IFCR_CTCIF1 << shift);
        hdma->State = HAL_DMA_STATE_READY;
        hdma->Lock = HAL_UNLOCKED;
    } else if ((flags & (DMA_ISR_TEIF1 << shift)) != 0U && (enabled & DMA_CCR_TEIE) != 0U) {
        hdma->Instance->CCR.clear(DMA_CCR_TEIE);
        DMA1->IFCR.write(DMA_IFCR_CTEIF1 << shift);
        hdma->ErrorCode = HAL_DMA_ERROR_TE;
        hdma->State = HAL_DMA_STATE_READY;
        hdma->Lock = HAL_UNLOCKED;
    }
}

HAL_StatusTypeDef HAL_DMA_Abort(DMA_HandleTypeDef* hdma) {
    if (hdma->State != HAL_DMA_STATE_BUSY) {
        hdma->Lock = HAL_UNLOCKED;
        return HAL_ERROR;
    }
    hdma->Instance->CCR.clear(DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_TEIE | DMA_CCR_EN);
    DMA1->IFCR.write(DMA_IFCR_CGIF1 << flag_shift(hdma));
    hdma->State = HAL_DMA_STATE_READY;
    hdma->Lock = HAL_UNLOCKED;
    return HAL_OK;
}
